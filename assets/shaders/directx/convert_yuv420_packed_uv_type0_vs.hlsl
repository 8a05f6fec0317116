// Vertex stage of the NV12 / P010 chroma pass: each chroma pixel's centre
// lies half a luma pixel right of its type 0 site, so the texture
// coordinates move half a picture texel left.
#include "include/convert_vertex_base.hlsl"

vertex_t main_vs(uint vertex_id : SV_VertexID) {
  vertex_t output = generate_fullscreen_triangle(vertex_id, 0);
  output.tex_coord.x -= subsample_offset.x * 0.5;
  output.tex_coord = rotate_tex_coord(output.tex_coord, rotate_texture_steps);
  return output;
}
