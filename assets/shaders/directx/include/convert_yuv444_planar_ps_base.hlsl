// 16-bit 4:4:4 planar: the integer code value of the component whose plane
// the vertex stage chose (0 Y, 1 U, 2 V).

#include "convert_base.hlsl"

struct vertex_t {
  float4 viewpoint : SV_Position;
  float2 tex_coord : TEXCOORD0;
  nointerpolation uint plane : TEXCOORD1;
};

uint main_ps(vertex_t input) : SV_Target {
  float3 rgb = apply_transfer(image.Sample(def_sampler, input.tex_coord).rgb);
  if (input.plane == 0) {
    return uint(to_y(rgb));
  }
  float2 uv = to_uv(rgb);
  return uint(input.plane == 1 ? uv.x : uv.y);
}
