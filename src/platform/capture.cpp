/**
 * @file src/platform/capture.cpp
 * @brief The default behaviour of displays and encode devices.
 */
#include "src/platform/capture.h"

#include <cstring>

#include "src/core/logging.h"

namespace platf {
  // Supplies the fallbacks used where a backend overrides nothing: HDR metadata is reported
  // absent, and both encode device operations return failure.
  display_t::display_t():
      sleep_overshoot {debug, "Frame capture sleep overshoot", "ms", 20} {
  }

  bool display_t::read_hdr_metadata(hdr_metadata_t &metadata) {
    // Cleared although the answer is false, so the caller's record keeps no stale values.
    std::memset(&metadata, 0, sizeof(metadata));
    return false;
  }

  int avcodec_encode_device_t::convert(img_t &img) {
    (void) img;
    return -1;
  }

  int avcodec_encode_device_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    (void) new_frame;
    (void) hw_frames_ctx;
    BOOST_LOG(error) << "Illegal call to hwdevice_t::set_frame(). Did you forget to override it?";
    return -1;
  }
}  // namespace platf
