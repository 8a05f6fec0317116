/**
 * @file src/platform/streaming_standin.cpp
 * @brief Until the host marks its media flows for QoS, a stream runs without
 *        a flow: the session treats an empty handle as "no tagging".
 */
#include "src/platform/common.h"

namespace platf {
  std::unique_ptr<deinit_t> attach_qos_flow(std::uintptr_t, const boost::asio::ip::address &, std::uint16_t, qos_traffic_e, bool) {
    return nullptr;
  }
}  // namespace platf
