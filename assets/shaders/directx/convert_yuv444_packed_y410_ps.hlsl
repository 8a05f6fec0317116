// Pixel stage for 8-bit (gamma-encoded SDR) captures.
#include "include/transfer.hlsl"
#include "include/convert_yuv444_packed_y410_ps_base.hlsl"
