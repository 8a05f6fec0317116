/**
 * @file src/video/avcodec_device.h
 * @brief The software encode device: scales and converts a captured
 *        system-memory BGRX image into the encoder's frame with libswscale.
 */
#pragma once

#include "src/platform/capture.h"

struct SwsContext;

namespace video {
  class avcodec_software_encode_device_t: public platf::avcodec_encode_device_t {
  public:
    avcodec_software_encode_device_t() = default;
    ~avcodec_software_encode_device_t() override;

    /**
     * @brief Prepares the scaler from a `source_width` x `source_height`
     *        capture into `encoder_frame` (format `sw_format`), centred with
     *        black bars; with hardware frames a system-memory frame is made
     *        to upload from. 0 or -1 (logged).
     */
    int init(int source_width, int source_height, AVFrame *encoder_frame, int sw_format, bool hardware_frames);

    int convert(platf::img_t &img) override;
    void set_colorspace() override;
    /** Takes ownership of `frame`; with a frames context the frame gets its surface from it. */
    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;

  private:
    int copy_into_soft_frame();

    AVFrame *gpu_frame = nullptr;
    AVFrame *soft_frame = nullptr;
    AVFrame *scaler_input = nullptr;
    AVFrame *scaler_output = nullptr;
    SwsContext *scaler = nullptr;
    int pad_left = 0;
    int pad_top = 0;
  };
}  // namespace video
