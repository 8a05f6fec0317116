// Pixel stage for FP16 (linear scRGB) captures encoded for SDR.
#define TRANSFER_LINEAR
#include "include/transfer.hlsl"
#include "include/convert_yuv420_packed_uv_type0s_ps_base.hlsl"
