// Y410: 10-bit integer code values, U in red, Y in green, V in blue,
// opaque 2-bit alpha.

#include "convert_base.hlsl"

struct vertex_t {
  float4 viewpoint : SV_Position;
  float2 tex_coord : TEXCOORD;
};

uint4 main_ps(vertex_t input) : SV_Target {
  float3 rgb = apply_transfer(image.Sample(def_sampler, input.tex_coord).rgb);
  float y = to_y(rgb);
  float2 uv = to_uv(rgb);
  return uint4(uv.x, y, uv.y, 3);
}
