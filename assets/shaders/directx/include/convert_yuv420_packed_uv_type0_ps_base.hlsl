// Chroma of NV12 / P010: U and V of one 2x2 block, sampled at the block's
// chroma site (type 0: left column, between the two rows).

#include "convert_base.hlsl"

struct vertex_t {
  float4 viewpoint : SV_Position;
  float2 tex_coord : TEXCOORD;
};

float2 main_ps(vertex_t input) : SV_Target {
  float3 rgb = apply_transfer(image.Sample(def_sampler, input.tex_coord).rgb);
  return to_uv(rgb);
}
