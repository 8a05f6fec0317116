// One 1920x1080 frame of the substitute's simulated desktop through
// display_ddup_ram_t::snapshot (acquire, copy into the staging texture, map,
// copy into the image, pointer blending, release), against two memcpy of the
// frame's bytes in the same run: the floor for a path that copies the frame
// twice. The substitute runs on virtual time, so no frame is waited for.
// Prints the mean time of each in µs and, last, "ratio capture/memcpy = X".

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/core/host_clock.h"
#include "src/platform/capture.h"
#include "src/platform/windows/capture/display.h"
#include "winsim/clock.h"

namespace {
  constexpr std::size_t frame_bytes = 1920ull * 1080 * 4;

  std::shared_ptr<platf::dxgi::display_ddup_ram_t> open_display() {
    video::config_t config {};
    config.width = 1920;
    config.height = 1080;
    config.framerate = 60;
    return std::dynamic_pointer_cast<platf::dxgi::display_ddup_ram_t>(platf::display(platf::mem_type_e::system, "", config));
  }

  void snapshot(benchmark::State &state) {
    auto display = open_display();
    if (!display) {
      state.SkipWithError("no display");
      return;
    }
    auto img = display->new_img();
    auto pull = [&](std::shared_ptr<platf::img_t> &slot) {
      slot = img;
      return true;
    };
    std::shared_ptr<platf::img_t> out;
    for (auto _ : state) {
      if (display->snapshot(pull, out, std::chrono::milliseconds {100}, true) != platf::capture_result_e::ok) {
        state.SkipWithError("snapshot failed");
        break;
      }
      benchmark::DoNotOptimize(out->data);
      display->release_snapshot();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame_bytes));
  }

  void two_memcpy(benchmark::State &state) {
    std::vector<std::uint8_t> source(frame_bytes, 1), middle(frame_bytes), target(frame_bytes);
    for (auto _ : state) {
      std::memcpy(middle.data(), source.data(), frame_bytes);
      std::memcpy(target.data(), middle.data(), frame_bytes);
      benchmark::DoNotOptimize(target.data());
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame_bytes));
  }

  BENCHMARK(snapshot)->Unit(benchmark::kMicrosecond);
  BENCHMARK(two_memcpy)->Unit(benchmark::kMicrosecond);

  /** The console report, then each run's mean time and the ratio last. */
  class ratio_reporter_t: public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const auto &run : runs) {
        if (!run.error_occurred && run.iterations > 0) {
          microseconds_[run.run_name.function_name] = run.real_accumulated_time * 1e6 / static_cast<double>(run.iterations);
        }
      }
    }

    void Finalize() override {
      ConsoleReporter::Finalize();
      auto capture = microseconds_.find("snapshot");
      auto copies = microseconds_.find("two_memcpy");
      if (capture == microseconds_.end() || copies == microseconds_.end()) {
        std::printf("ratio capture/memcpy = unavailable\n");
        return;
      }
      std::printf("snapshot of one 1920x1080 frame: %.1f us\n", capture->second);
      std::printf("two memcpy of its %zu bytes: %.1f us\n", frame_bytes, copies->second);
      std::printf("ratio capture/memcpy = %.2f\n", capture->second / copies->second);
    }

  private:
    std::map<std::string, double> microseconds_;
  };
}  // namespace

int main(int argc, char **argv) {
  winsim::clock::use_virtual();
  host_clock::set_source(&winsim::clock::steady_now);
  benchmark::Initialize(&argc, argv);
  ratio_reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
