// Pixel stage of cursor drawing: the cursor texel, colour and alpha; the
// blend state mixes it into the captured image.
Texture2D cursor : register(t0);
SamplerState def_sampler : register(s0);

struct vertex_t {
  float4 viewpoint : SV_Position;
  float2 tex_coord : TEXCOORD;
};

float4 main_ps(vertex_t input) : SV_Target {
  return cursor.Sample(def_sampler, input.tex_coord);
}
