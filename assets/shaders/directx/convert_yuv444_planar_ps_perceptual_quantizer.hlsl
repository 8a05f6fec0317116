// Pixel stage for FP16 (linear scRGB) captures encoded with SMPTE ST 2084 in Rec. 2020.
#define TRANSFER_PERCEPTUAL_QUANTIZER
#include "include/transfer.hlsl"
#include "include/convert_yuv444_planar_ps_base.hlsl"
