/**
 * @file src/platform/streaming_standin.cpp
 * @brief Until the host's streaming tuning, its tray notices and QoS flows
 *        exist, streams start and end without touching the host.
 */
#include "src/platform/common.h"
#include "src/platform/windows/host_tuning.h"
#include "src/platform/windows/tray/system_tray.h"

namespace platf {
  void on_streaming_start() {}

  void on_streaming_stop() {}

  std::unique_ptr<deinit_t> attach_qos_flow(std::uintptr_t, const boost::asio::ip::address &, std::uint16_t, qos_traffic_e, bool) {
    return nullptr;
  }
}  // namespace platf

namespace system_tray {
  void notify_stream_started(const std::string &) {}

  void notify_stream_paused(const std::string &) {}
}  // namespace system_tray
