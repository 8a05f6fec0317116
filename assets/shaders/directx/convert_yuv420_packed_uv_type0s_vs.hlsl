// Vertex stage of the NV12 / P010 chroma pass when the capture is scaled
// down: the two luma columns of each block, one picture texel apart and
// centred on the type 0 site.
#include "include/convert_vertex_base.hlsl"

struct vertex_pair_t {
  float4 viewpoint : SV_Position;
  float2 tex_left : TEXCOORD0;
  float2 tex_right : TEXCOORD1;
};

vertex_pair_t main_vs(uint vertex_id : SV_VertexID) {
  vertex_t base = generate_fullscreen_triangle(vertex_id, 0);
  vertex_pair_t output;
  output.viewpoint = base.viewpoint;
  output.tex_left = rotate_tex_coord(base.tex_coord - float2(subsample_offset.x, 0.0), rotate_texture_steps);
  output.tex_right = rotate_tex_coord(base.tex_coord, rotate_texture_steps);
  return output;
}
