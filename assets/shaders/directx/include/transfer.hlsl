// The input transfer of each pixel-stage variant. The captured image holds
// gamma-encoded SDR colour (8-bit captures) or linear-light scRGB, where
// 1.0 is 80 nits (FP16 captures).

#if defined(TRANSFER_LINEAR)
// scRGB to gamma-encoded sRGB, clipped to SDR.
float3 apply_transfer(float3 rgb) {
  rgb = saturate(rgb);
  return rgb <= 0.0031308 ? rgb * 12.92 : 1.055 * pow(rgb, 1.0 / 2.4) - 0.055;
}
#elif defined(TRANSFER_PERCEPTUAL_QUANTIZER)
// scRGB (Rec. 709 primaries) to Rec. 2020 primaries, then SMPTE ST 2084.
float3 apply_transfer(float3 rgb) {
  static const float3x3 rec709_to_rec2020 = {
    0.627403914928436, 0.329283038616180, 0.043313046455383,
    0.069097287952900, 0.919540405273438, 0.011362315714359,
    0.016391439363360, 0.088013306260109, 0.895595252513885,
  };
  float3 rec2020 = mul(rec709_to_rec2020, rgb);
  float3 level = saturate(rec2020 * (80.0 / 10000.0));
  const float m1 = 0.1593017578125;
  const float m2 = 78.84375;
  const float c1 = 0.8359375;
  const float c2 = 18.8515625;
  const float c3 = 18.6875;
  float3 power = pow(level, m1);
  return pow((c1 + c2 * power) / (1.0 + c3 * power), m2);
}
#else
float3 apply_transfer(float3 rgb) {
  return saturate(rgb);
}
#endif
