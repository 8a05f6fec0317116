// Reed-Solomon encoding of the stream's typical blocks by each codec build
// this processor runs, against Intel ISA-L's ec_encode_data on the same data
// with the same parity matrix (ISA-L works in the same field, 0x11D, so its
// parity must equal ours byte for byte; that is checked before any timing).
// Throughput counts the data bytes of a block per second. At the end one line
// per build and block gives GB/s and the ratio ours/ISA-L; the AVX2 build is
// meant to reach at least 0.8 of ISA-L on the video block.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include "src/fec/fec.h"

namespace {
  struct block_case_t {
    const char *name;
    int data_shards;
    int parity_shards;
    int block_size;
    bool audio_matrix;
  };

  // A typical video block at 20% parity (1024-byte packets plus their
  // 16-byte header), the largest video block at 20%, and an audio group.
  constexpr block_case_t block_cases[] = {
    {"video_64+13", 64, 13, 1040, false},
    {"video_212+43", 212, 43, 1040, false},
    {"audio_4+2", 4, 2, 300, true},
  };

  constexpr std::uint8_t audio_fec_matrix[2][4] = {
    {0x77, 0x40, 0x38, 0x0E},
    {0xC7, 0xA7, 0x0D, 0x6C},
  };

  constexpr fec_build_e all_builds[] = {fec_build_e::generic, fec_build_e::ssse3, fec_build_e::avx2, fec_build_e::avx512};

  struct codec_deleter_t {
    void operator()(fec_rs_t *codec) const {
      fec_release(codec);
    }
  };

  /** One block of random data with our parity shards and ISA-L's, kept for every iteration. */
  class block_t {
  public:
    explicit block_t(const block_case_t &block_case):
        shape {block_case},
        codec {fec_create(block_case.data_shards, block_case.parity_shards)},
        storage(static_cast<std::size_t>((block_case.data_shards + 2 * block_case.parity_shards) * block_case.block_size)),
        isal_tables(static_cast<std::size_t>(32 * block_case.data_shards * block_case.parity_shards)) {
      if (block_case.audio_matrix) {
        std::memcpy(codec->parity_matrix, audio_fec_matrix, sizeof(audio_fec_matrix));
      }
      std::mt19937 random {static_cast<std::uint32_t>(block_case.data_shards)};
      for (auto &byte : storage) {
        byte = static_cast<std::uint8_t>(random());
      }
      const int ours = block_case.data_shards + block_case.parity_shards;
      for (int index = 0; index < ours + block_case.parity_shards; ++index) {
        auto *shard = storage.data() + index * block_case.block_size;
        (index < ours ? shards : isal_parity).push_back(shard);
      }
      ec_init_tables(block_case.data_shards, block_case.parity_shards, codec->parity_matrix, isal_tables.data());
    }

    int encode(const fec_build_t &build) {
      return build.encode(codec.get(), shards.data(), static_cast<int>(shards.size()), shape.block_size);
    }

    void encode_isal() {
      ec_encode_data(shape.block_size, shape.data_shards, shape.parity_shards, isal_tables.data(), shards.data(), isal_parity.data());
    }

    bool parity_matches_isal() const {
      for (int row = 0; row < shape.parity_shards; ++row) {
        if (std::memcmp(shards[shape.data_shards + row], isal_parity[row], static_cast<std::size_t>(shape.block_size)) != 0) {
          return false;
        }
      }
      return true;
    }

    std::int64_t data_bytes() const {
      return std::int64_t {shape.data_shards} * shape.block_size;
    }

  private:
    block_case_t shape;
    std::unique_ptr<fec_rs_t, codec_deleter_t> codec;
    std::vector<std::uint8_t> storage;
    std::vector<std::uint8_t> isal_tables;
    std::vector<std::uint8_t *> shards;  ///< data, then our parity
    std::vector<std::uint8_t *> isal_parity;
  };

  std::string benchmark_name(const block_case_t &block_case, const char *implementation) {
    return std::string {"fec_encode/"} + block_case.name + "/" + implementation;
  }

  /** Before timing: every build and ISA-L must give the same parity. */
  bool parity_agrees_everywhere() {
    bool agrees = true;
    for (const auto &block_case : block_cases) {
      block_t block {block_case};
      block.encode_isal();
      for (auto build : all_builds) {
        if (!fec_build_runs_here(build)) {
          continue;
        }
        if (block.encode(fec_build(build)) != 0 || !block.parity_matches_isal()) {
          std::printf("MISMATCH: %s parity differs from ISA-L on %s\n", fec_build(build).name, block_case.name);
          agrees = false;
        }
      }
    }
    return agrees;
  }

  void register_benchmarks() {
    for (auto build_id : all_builds) {
      if (!fec_build_runs_here(build_id)) {
        std::printf("skipped: %s build (this processor cannot run it)\n", fec_build(build_id).name);
      }
    }
    for (const auto &block_case : block_cases) {
      for (auto build_id : all_builds) {
        if (!fec_build_runs_here(build_id)) {
          continue;
        }
        const auto &build = fec_build(build_id);
        benchmark::RegisterBenchmark(benchmark_name(block_case, build.name).c_str(), [&block_case, &build](benchmark::State &state) {
          block_t block {block_case};
          for (auto _ : state) {
            benchmark::DoNotOptimize(block.encode(build));
            benchmark::ClobberMemory();
          }
          state.SetBytesProcessed(state.iterations() * block.data_bytes());
        });
      }
      benchmark::RegisterBenchmark(benchmark_name(block_case, "isal").c_str(), [&block_case](benchmark::State &state) {
        block_t block {block_case};
        for (auto _ : state) {
          block.encode_isal();
          benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(state.iterations() * block.data_bytes());
      });
    }
  }

  /**
   * Prints as usual and remembers each benchmark's bytes per second (the
   * median when repetitions are asked for), then prints GB/s and the ratio
   * ours/ISA-L for every build and block.
   */
  class ratio_reporter_t: public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const auto &run : runs) {
        const bool is_median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        const bool is_single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
        const auto rate = run.counters.find("bytes_per_second");
        if ((is_median || is_single) && rate != run.counters.end()) {
          bytes_per_second[run.run_name.str()] = rate->second.value;
        }
      }
    }

    void Finalize() override {
      ConsoleReporter::Finalize();
      for (const auto &block_case : block_cases) {
        const auto isal = bytes_per_second.find(benchmark_name(block_case, "isal"));
        if (isal == bytes_per_second.end() || isal->second <= 0) {
          continue;
        }
        std::printf("%-13s isal    %7.2f GB/s\n", block_case.name, isal->second / 1e9);
        for (auto build : all_builds) {
          const auto ours = bytes_per_second.find(benchmark_name(block_case, fec_build(build).name));
          if (ours == bytes_per_second.end()) {
            continue;
          }
          std::printf("%-13s %-7s %7.2f GB/s  ours/ISA-L = %.2f\n", block_case.name, fec_build(build).name, ours->second / 1e9, ours->second / isal->second);
        }
      }
    }

  private:
    std::map<std::string, double> bytes_per_second;
  };
}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  if (!parity_agrees_everywhere()) {
    return 1;
  }
  std::printf("parity of every build equals ISA-L's on every block\n");
  register_benchmarks();
  ratio_reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
