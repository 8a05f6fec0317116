// Luma of NV12 / P010: one normalised Y per output pixel.

#include "convert_base.hlsl"

struct vertex_t {
  float4 viewpoint : SV_Position;
  float2 tex_coord : TEXCOORD;
};

float main_ps(vertex_t input) : SV_Target {
  float3 rgb = apply_transfer(image.Sample(def_sampler, input.tex_coord).rgb);
  return to_y(rgb);
}
