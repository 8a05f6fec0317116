// Vertex stage of the AYUV and Y410 passes.
#include "include/convert_vertex_base.hlsl"

vertex_t main_vs(uint vertex_id : SV_VertexID) {
  return generate_fullscreen_triangle(vertex_id, rotate_texture_steps);
}
