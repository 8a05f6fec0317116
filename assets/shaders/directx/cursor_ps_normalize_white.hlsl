// Pixel stage of cursor drawing into an HDR capture: the cursor's colour is
// scaled so that its white matches SDR white on the HDR desktop.
Texture2D cursor : register(t0);
SamplerState def_sampler : register(s0);

cbuffer normalize_white_cbuffer : register(b1) {
  float white_multiplier;
};

struct vertex_t {
  float4 viewpoint : SV_Position;
  float2 tex_coord : TEXCOORD;
};

float4 main_ps(vertex_t input) : SV_Target {
  float4 texel = cursor.Sample(def_sampler, input.tex_coord);
  return float4(texel.rgb * white_multiplier, texel.a);
}
