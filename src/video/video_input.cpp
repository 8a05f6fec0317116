/**
 * @file src/video/video_input.cpp
 * @brief The process-wide cursor switch.
 */
#include "src/video/video_input.h"

namespace video {
  std::atomic<bool> show_cursor {true};
}  // namespace video
