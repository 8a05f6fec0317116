// Pixel stage for 8-bit (gamma-encoded SDR) captures.
#include "include/transfer.hlsl"
#include "include/convert_yuv420_planar_y_ps_base.hlsl"
