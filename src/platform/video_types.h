/**
 * @file src/platform/video_types.h
 * @brief The video records that display capture shares with video encoding:
 *        a client's requested stream, its colour space and the colour
 *        conversion vectors.
 */
#pragma once

namespace video {
  /**
   * @brief One client's requested video stream, as ANNOUNCE describes it;
   *        passed by value, each session keeping its own copy.
   */
  struct config_t {
    int width;
    int height;
    /** Frames per second the client asked for. */
    int framerate;
    /** The client display's refresh rate times 100; 0 when not given or not usable. */
    int framerateX100;
    /** Target bitrate in kbit/s. */
    int bitrate;
    int slicesPerFrame;
    /** Largest number of reference frames the client accepts; 0 lets the encoder choose. */
    int numRefFrames;
    /** Bit 0: full range; the value shifted right by one: 0 Rec. 601, 1 Rec. 709, 2 Rec. 2020. */
    int encoderCscMode;
    /** 0 H.264, 1 HEVC, 2 AV1. */
    int videoFormat;
    /** 0 SDR (8-bit), 1 HDR (10-bit). */
    int dynamicRange;
    /** 0 4:2:0, 1 4:4:4. */
    int chromaSamplingType;
    /** 1 when the client asks for intra refresh. */
    int enableIntraRefresh;
  };

  enum class color_standard_e : int {
    rec601 = 0,  ///< Rec. 601, SDR
    rec709 = 1,  ///< Rec. 709, SDR
    rec2020_sdr = 2,  ///< Rec. 2020 primaries, matrix and transfer, 10-bit SDR
    rec2020_pq = 3,  ///< Rec. 2020 with the SMPTE ST 2084 (PQ) transfer, HDR
  };

  struct stream_colorspace_t {
    color_standard_e colorspace;
    bool full_range;  ///< full (0..255, 0..1023) rather than limited sample range
    int bit_depth;  ///< 8 or 10
  };

  /**
   * @brief One set of RGB to YUV conversion vectors, as the GPU converter
   *        loads them into its shaders: a component is the dot product of
   *        the colour with the row's first three floats plus the fourth.
   */
  struct color_vectors_t {
    float y_row[4];
    float u_row[4];
    float v_row[4];
    float y_range[2];
    float uv_range[2];
  };

  /**
   * @brief The conversion vectors of a colour space: normalised ones for
   *        UNORM targets (NV12, P010), integer-sample ones (offsets carry
   *        +0.5 so truncation rounds) for AYUV, Y410 and 16-bit planes.
   *        Inline, so that display capture below video encoding reads the
   *        same table; never null.
   */
  inline const color_vectors_t *color_conversion_vectors(const stream_colorspace_t &colorspace, bool normalised) {
    struct table_t {
      color_vectors_t sets[24];

      table_t() {
        // Kr and Kb of Rec. 601, Rec. 709 and Rec. 2020.
        const double weights[3][2] = {{0.299, 0.114}, {0.2126, 0.0722}, {0.2627, 0.0593}};
        for (int index = 0; index < 24; ++index) {
          const bool unorm = index >= 12;
          const int block = (index % 12) / 4;
          const bool ten_bit = (index % 4) >= 2;
          const bool full = (index % 2) == 1;
          const double kr = weights[block][0];
          const double kb = weights[block][1];
          const double kg = 1 - kr - kb;
          const double maximum = ten_bit ? 1023 : 255;
          const double luma_scale = full ? maximum : (ten_bit ? 876 : 219);
          const double chroma_scale = full ? maximum : (ten_bit ? 896 : 224);
          const double luma_offset = full ? 0 : (ten_bit ? 64 : 16);
          const double chroma_offset = ten_bit ? 512 : 128;
          const double divisor = unorm ? maximum : 1;
          const double rounding = unorm ? 0 : 0.5;
          const double rows[3][3] = {
            {kr, kg, kb},
            {-kr / (2 * (1 - kb)), -kg / (2 * (1 - kb)), 0.5},
            {0.5, -kg / (2 * (1 - kr)), -kb / (2 * (1 - kr))},
          };
          float *targets[3] = {sets[index].y_row, sets[index].u_row, sets[index].v_row};
          for (int row = 0; row < 3; ++row) {
            const double scale = row == 0 ? luma_scale : chroma_scale;
            for (int column = 0; column < 3; ++column) {
              targets[row][column] = static_cast<float>(rows[row][column] * scale / divisor);
            }
            targets[row][3] = static_cast<float>(((row == 0 ? luma_offset : chroma_offset) + rounding) / divisor);
          }
          sets[index].y_range[0] = 1;
          sets[index].y_range[1] = 0;
          sets[index].uv_range[0] = 1;
          sets[index].uv_range[1] = 0;
        }
      }
    };
    static const table_t table;

    int block = 1;
    if (colorspace.colorspace == color_standard_e::rec601) {
      block = 0;
    } else if (colorspace.colorspace == color_standard_e::rec2020_sdr || colorspace.colorspace == color_standard_e::rec2020_pq) {
      block = 2;
    }
    const int index = 12 * (normalised ? 1 : 0) + 4 * block + 2 * (colorspace.bit_depth == 10 ? 1 : 0) + (colorspace.full_range ? 1 : 0);
    return &table.sets[index];
  }
}  // namespace video
