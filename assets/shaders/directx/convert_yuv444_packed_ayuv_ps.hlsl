// Pixel stage for 8-bit (gamma-encoded SDR) captures.
#include "include/transfer.hlsl"
#include "include/convert_yuv444_packed_ayuv_ps_base.hlsl"
