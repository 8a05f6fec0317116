// Vertex stage of the 16-bit planar 4:4:4 pass: nine vertices, one triangle
// per viewport (0 Y, 1 U, 2 V), each telling the pixel stage its plane.
#include "include/convert_vertex_base.hlsl"

struct vertex_plane_t {
  float4 viewpoint : SV_Position;
  float2 tex_coord : TEXCOORD0;
  nointerpolation uint plane : TEXCOORD1;
  uint viewport : SV_ViewportArrayIndex;
};

vertex_plane_t main_vs(uint vertex_id : SV_VertexID) {
  vertex_t base = generate_fullscreen_triangle(vertex_id, rotate_texture_steps);
  vertex_plane_t output;
  output.viewpoint = base.viewpoint;
  output.tex_coord = base.tex_coord;
  output.plane = vertex_id / 3;
  output.viewport = vertex_id / 3;
  return output;
}
