// Chroma of NV12 / P010 when the capture is scaled down: the two luma
// columns of the block are sampled and averaged, so the value stays centred
// on the type 0 chroma site while every input texel of the block counts.

#include "convert_base.hlsl"

struct vertex_t {
  float4 viewpoint : SV_Position;
  float2 tex_left : TEXCOORD0;
  float2 tex_right : TEXCOORD1;
};

float2 main_ps(vertex_t input) : SV_Target {
  float3 left = apply_transfer(image.Sample(def_sampler, input.tex_left).rgb);
  float3 right = apply_transfer(image.Sample(def_sampler, input.tex_right).rgb);
  return to_uv((left + right) * 0.5);
}
