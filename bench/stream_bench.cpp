// The video packetiser and the UDP sends.
//
// Packetising: one frame of 5 KB, 42 KB, 200 KB or 1 MB at packet size 1392
// with 20 % FEC, plain and encrypted, into a sink that drops the datagrams,
// on a timer that never sleeps (the paced rate is not what is measured).
// Each batch of frames alternates with a memcpy of the same bytes, so the
// ratio compares the two under the same load. Targets: 42 KB encrypted under
// 167 us (1 % of a 60 fps frame), 1 MB encrypted under 5 ms.
//
// Sending: 1,408-byte datagrams to a socket on loopback, 64 per round,
// through one segmented `platf::send_udp_batch` against 64 `platf::send_udp`
// calls, in Mbit/s of datagram bytes. Target: segmented at least 800 Mbit/s
// and faster than single sends.
//
// Logging runs at the host's default level. The run ends with one summary
// line per measurement.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/fec/fec.h"
#include "src/platform/common.h"
#include "src/platform/timers.h"
#include "src/stream/packetizer.h"

namespace {
  using clock_type = std::chrono::steady_clock;

  constexpr int packet_size = 1392;
  constexpr std::size_t datagram_bytes = 1408;
  constexpr std::size_t datagrams_per_round = 64;
  constexpr int frames_per_batch = 8;

  const std::string session_key = "0123456789abcdef";

  class idle_timer_t: public platf::high_precision_timer {
  public:
    void sleep_for(std::int64_t) override {}

    bool is_valid() const override {
      return true;
    }
  };

  class null_sink_t: public stream::datagram_sink_t {
  public:
    std::size_t send_batch(const stream::datagram_batch_t &batch) override {
      benchmark::DoNotOptimize(batch.payloads.data());
      return batch.packet_count;
    }

    void send_one(std::span<const std::uint8_t>, std::span<const std::uint8_t> payload) override {
      benchmark::DoNotOptimize(payload.data());
    }
  };

  struct packetise_result_t {
    double frame_us = 0;
    double memcpy_us = 0;
  };

  std::map<std::string, packetise_result_t> packetise_results;
  std::map<std::string, double> send_results;

  std::string size_name(std::int64_t bytes) {
    return bytes >= 1'000'000 ? std::to_string(bytes / 1'000'000) + "MB" : std::to_string(bytes / 1000) + "KB";
  }

  std::unique_ptr<stream::session_t> make_session(bool encrypted) {
    auto launch = std::make_shared<rtsp_stream::launch_session_t>();
    launch->aes_key.assign(session_key.begin(), session_key.end());
    launch->aes_iv.assign(16, 0);
    stream::config_t config {};
    config.audio.packetDuration = 5;
    config.packetSize = packet_size;
    config.encryptionEnabled = encrypted ? stream::ENC_FLAG_VIDEO : 0;
    return std::make_unique<stream::session_t>(config, launch);
  }

  void packetise(benchmark::State &state) {
    const auto frame_size = static_cast<std::size_t>(state.range(0));
    const bool encrypted = state.range(1) != 0;
    config::stream.fec_percentage = 20;
    auto session = make_session(encrypted);
    std::vector<std::uint8_t> bytes(frame_size);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      bytes[at] = static_cast<std::uint8_t>(at * 131 + 7);
    }
    video::packet_raw_generic frame {std::vector<std::uint8_t> {bytes}, 1, true};
    std::vector<std::uint8_t> copy(frame_size);
    idle_timer_t timer;
    null_sink_t sink;
    stream::video_broadcast_state_t broadcast {timer, clock_type::now()};

    clock_type::duration frame_time {};
    clock_type::duration memcpy_time {};
    std::int64_t frames = 0;
    for (auto _ : state) {
      const auto started = clock_type::now();
      for (int repeat = 0; repeat < frames_per_batch; ++repeat) {
        broadcast.next_frame_start = clock_type::now();
        stream::send_video_frame(frame, *session, broadcast, sink);
      }
      const auto packetised = clock_type::now();
      for (int repeat = 0; repeat < frames_per_batch; ++repeat) {
        std::memcpy(copy.data(), bytes.data(), frame_size);
        benchmark::ClobberMemory();
      }
      memcpy_time += clock_type::now() - packetised;
      frame_time += packetised - started;
      frames += frames_per_batch;
    }
    auto &result = packetise_results[size_name(static_cast<std::int64_t>(frame_size)) + (encrypted ? " encrypted" : " plain")];
    result.frame_us = std::chrono::duration<double, std::micro>(frame_time).count() / static_cast<double>(frames);
    result.memcpy_us = std::chrono::duration<double, std::micro>(memcpy_time).count() / static_cast<double>(frames);
    state.counters["us_per_frame"] = result.frame_us;
    state.counters["x_memcpy"] = result.frame_us / std::max(result.memcpy_us, 1e-9);
  }

  /** A sender and a receiver on loopback; the receiver is never read, so the kernel drops what overflows it. */
  struct loopback_t {
    loopback_t() {
      receiver.open(boost::asio::ip::udp::v4());
      receiver.bind({address, 0});
      sender.open(boost::asio::ip::udp::v4());
      sender.bind({address, 0});
      sender.set_option(boost::asio::socket_base::send_buffer_size {4 * 1024 * 1024});
    }

    boost::asio::io_context io;
    boost::asio::ip::udp::socket sender {io};
    boost::asio::ip::udp::socket receiver {io};
    const boost::asio::ip::address address = boost::asio::ip::make_address("127.0.0.1");
  };

  void udp_send(benchmark::State &state) {
    const bool segmented = state.range(0) != 0;
    loopback_t loopback;
    const std::vector<std::uint8_t> payload(datagram_bytes * datagrams_per_round, 0x5a);
    const std::array<platf::byte_range_t, 1> buffers {platf::byte_range_t {payload}};
    const auto handle = static_cast<std::uintptr_t>(loopback.sender.native_handle());
    const auto port = loopback.receiver.local_endpoint().port();
    const platf::udp_batch_send_info_t batch {nullptr, 0, buffers, datagram_bytes, 0, datagrams_per_round, handle, loopback.address, port, loopback.address};

    std::size_t bytes_sent = 0;
    const auto started = clock_type::now();
    for (auto _ : state) {
      if (segmented) {
        if (!platf::send_udp_batch(batch)) {
          state.SkipWithError("segmented send failed");
          return;
        }
      } else {
        for (std::size_t datagram = 0; datagram < datagrams_per_round; ++datagram) {
          platf::send_udp({nullptr, 0, payload.data() + datagram * datagram_bytes, datagram_bytes, handle, loopback.address, port, loopback.address});
        }
      }
      bytes_sent += payload.size();
    }
    const auto seconds = std::chrono::duration<double>(clock_type::now() - started).count();
    const auto mbits = static_cast<double>(bytes_sent) * 8 / seconds / 1e6;
    send_results[segmented ? "gso" : "single"] = mbits;
    state.counters["Mbit_per_s"] = mbits;
  }

  void frame_sizes(benchmark::internal::Benchmark *benchmark) {
    for (std::int64_t size : {5'000, 42'000, 200'000, 1'000'000}) {
      for (std::int64_t encrypted : {0, 1}) {
        benchmark->Args({size, encrypted});
      }
    }
  }

  BENCHMARK(packetise)->Apply(frame_sizes)->Unit(benchmark::kMicrosecond)->MinTime(0.3);
  BENCHMARK(udp_send)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

  void print_summary() {
    for (const char *size : {"5KB", "42KB", "200KB", "1MB"}) {
      for (const char *kind : {"plain", "encrypted"}) {
        const auto found = packetise_results.find(std::string {size} + ' ' + kind);
        if (found == packetise_results.end()) {
          continue;
        }
        const auto &result = found->second;
        std::printf("packetise %s %s: %.1f us, %.1fx memcpy\n", size, kind, result.frame_us, result.frame_us / std::max(result.memcpy_us, 1e-9));
      }
    }
    for (const char *kind : {"gso", "single"}) {
      const auto found = send_results.find(kind);
      if (found != send_results.end()) {
        std::printf("udp send %s: %.0f Mbit/s\n", kind, found->second);
      }
    }
  }
}  // namespace

int main(int argc, char **argv) {
  fec_select_impl();
  // The host's default log level, to the console only: the packetiser's
  // per-frame verbose lines are filtered out as they are when the host streams.
  const auto log_guard = logging::start_logging(config::general.min_log_level, std::string {});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
