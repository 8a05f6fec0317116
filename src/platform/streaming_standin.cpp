/**
 * @file src/platform/streaming_standin.cpp
 * @brief Until the host's streaming tuning and its tray notices
 *        exist, streams start and end without touching the host.
 */
#include "src/platform/common.h"
#include "src/platform/windows/host_tuning.h"
#include "src/platform/windows/tray/system_tray.h"

namespace platf {
  void on_streaming_start() {}

  void on_streaming_stop() {}
}  // namespace platf

namespace system_tray {
  void notify_stream_started(const std::string &) {}

  void notify_stream_paused(const std::string &) {}
}  // namespace system_tray
