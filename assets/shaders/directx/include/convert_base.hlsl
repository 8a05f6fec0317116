// What every conversion pixel stage is given: the captured image at
// texture slot 0, a linear clamping sampler at slot 0 and the colour
// vectors at constant slot 0. A component is dot(rgb, weights) + offset.

Texture2D image : register(t0);
SamplerState def_sampler : register(s0);

cbuffer color_matrix_cbuffer : register(b0) {
  float4 color_vec_y;
  float4 color_vec_u;
  float4 color_vec_v;
  float2 range_y;
  float2 range_uv;
};

float to_y(float3 rgb) {
  return dot(color_vec_y.xyz, rgb) + color_vec_y.w;
}

float2 to_uv(float3 rgb) {
  return float2(dot(color_vec_u.xyz, rgb) + color_vec_u.w, dot(color_vec_v.xyz, rgb) + color_vec_v.w);
}
