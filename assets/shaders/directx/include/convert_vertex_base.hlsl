// What every conversion vertex stage is given: the texel size of the
// picture area at constant slot 0 and the rotation steps at slot 1.

#include "vertex_geometry.hlsl"

cbuffer subsample_offset_cbuffer : register(b0) {
  float2 subsample_offset;
};

cbuffer rotate_texture_steps_cbuffer : register(b1) {
  int rotate_texture_steps;
};
