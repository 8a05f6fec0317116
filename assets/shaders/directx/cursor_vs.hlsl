// Vertex stage of cursor drawing: the cursor image fills the layer's
// viewport, turned by the display's rotation steps.
#include "include/vertex_geometry.hlsl"

cbuffer rotate_texture_steps_cbuffer : register(b2) {
  int rotate_texture_steps;
};

vertex_t main_vs(uint vertex_id : SV_VertexID) {
  return generate_fullscreen_triangle(vertex_id, rotate_texture_steps);
}
