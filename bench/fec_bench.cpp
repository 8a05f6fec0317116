// Reed-Solomon encoding of the stream's typical blocks by each codec build
// this processor runs, against Intel ISA-L on the same data with the same
// parity matrix (ISA-L works in the same field, 0x11D, so its parity must equal
// ours byte for byte; that is checked before any timing). ISA-L is measured
// twice: `isal` is ec_encode_data, which picks ISA-L's widest code for this
// processor (AVX-512 where present), and `isal_avx2` / `isal_sse` are its
// AVX2 and SSE code, the like-for-like references for our AVX2 and SSSE3 builds.
//
// Every benchmark runs as repeated, randomly interleaved repetitions (unless
// the command line says otherwise), so drift on a shared machine hits all
// implementations alike; only the aggregates are reported, and the summary at
// the end uses the medians. Throughput counts the data bytes of a block per
// second. Run on one core, e.g. `taskset -c 7 build/release/bench/fec_bench`.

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

  using isal_encode_fn = void(int length, int data_shards, int parity_shards, unsigned char *tables, unsigned char **data, unsigned char **parity);

  /// An ISA-L encoder and the build of ours whose instructions it needs.
  struct isal_variant_t {
    const char *name;
    isal_encode_fn *encode;
    fec_build_e needs;
  };

  constexpr isal_variant_t isal_variants[] = {
    {"isal", &ec_encode_data, fec_build_e::generic},
    {"isal_sse", &ec_encode_data_sse, fec_build_e::ssse3},
    {"isal_avx2", &ec_encode_data_avx2, fec_build_e::avx2},
  };

  // Repetitions of each benchmark and the least time of one; both can be
  // changed on the command line.
  constexpr const char *default_flags[] = {
    "--benchmark_repetitions=15",
    "--benchmark_enable_random_interleaving=true",
    "--benchmark_min_time=0.1",
  };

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

    void encode_isal(const isal_variant_t &variant) {
      variant.encode(shape.block_size, shape.data_shards, shape.parity_shards, isal_tables.data(), shards.data(), isal_parity.data());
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

  /** Before timing: every build and every ISA-L variant must give the same parity. */
  bool parity_agrees_everywhere() {
    bool agrees = true;
    for (const auto &block_case : block_cases) {
      for (const auto &variant : isal_variants) {
        if (!fec_build_runs_here(variant.needs)) {
          continue;
        }
        block_t block {block_case};
        block.encode_isal(variant);
        for (auto build : all_builds) {
          if (!fec_build_runs_here(build)) {
            continue;
          }
          if (block.encode(fec_build(build)) != 0 || !block.parity_matches_isal()) {
            std::printf("MISMATCH: %s parity differs from %s on %s\n", fec_build(build).name, variant.name, block_case.name);
            agrees = false;
          }
        }
      }
    }
    return agrees;
  }

  template <class Encode>
  void register_benchmark(const std::string &name, const block_case_t &block_case, Encode encode) {
    benchmark::RegisterBenchmark(name.c_str(), [&block_case, encode](benchmark::State &state) {
      block_t block {block_case};
      for (auto _ : state) {
        encode(block);
        benchmark::ClobberMemory();
      }
      state.SetBytesProcessed(state.iterations() * block.data_bytes());
    })->ReportAggregatesOnly(true);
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
        const auto *build = &fec_build(build_id);
        register_benchmark(benchmark_name(block_case, build->name), block_case, [build](block_t &block) {
          benchmark::DoNotOptimize(block.encode(*build));
        });
      }
      for (const auto &variant : isal_variants) {
        if (!fec_build_runs_here(variant.needs)) {
          continue;
        }
        register_benchmark(benchmark_name(block_case, variant.name), block_case, [&variant](block_t &block) {
          block.encode_isal(variant);
        });
      }
    }
  }

  /**
   * Prints as usual and remembers each benchmark's median bytes per second
   * (its only figure when run once), then prints MB/s per implementation and
   * block with each build's ratio to ISA-L's chosen code and to ISA-L's code
   * of the same instruction set.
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
      std::printf("\nmedian MB/s (1 MB = 10^6 data bytes encoded)\n");
      for (const auto &block_case : block_cases) {
        const double isal = rate_of(block_case, "isal");
        for (const auto &variant : isal_variants) {
          if (const double rate = rate_of(block_case, variant.name); rate > 0) {
            std::printf("%-13s %-9s %9.0f\n", block_case.name, variant.name, rate / 1e6);
          }
        }
        for (auto build : all_builds) {
          const double ours = rate_of(block_case, fec_build(build).name);
          if (ours <= 0) {
            continue;
          }
          std::printf("%-13s %-9s %9.0f", block_case.name, fec_build(build).name, ours / 1e6);
          if (isal > 0) {
            std::printf("  ours/isal = %.2f", ours / isal);
          }
          if (const double same_isa = rate_of(block_case, same_isa_variant(build)); same_isa > 0) {
            std::printf("  ours/%s = %.2f", same_isa_variant(build), ours / same_isa);
          }
          std::printf("\n");
        }
      }
    }

  private:
    static const char *same_isa_variant(fec_build_e build) {
      switch (build) {
        case fec_build_e::ssse3:
          return "isal_sse";
        case fec_build_e::avx2:
          return "isal_avx2";
        case fec_build_e::generic:
        case fec_build_e::avx512:
          break;
      }
      return "";
    }

    double rate_of(const block_case_t &block_case, const char *implementation) const {
      const auto found = bytes_per_second.find(benchmark_name(block_case, implementation));
      return found == bytes_per_second.end() ? 0 : found->second;
    }

    std::map<std::string, double> bytes_per_second;
  };

  /// The program name, the default flags, then the caller's arguments, which win over the defaults.
  std::vector<char *> arguments_with_defaults(int argc, char **argv) {
    std::vector<char *> arguments {argv[0]};
    for (const char *flag : default_flags) {
      arguments.push_back(const_cast<char *>(flag));
    }
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    arguments.push_back(nullptr);
    return arguments;
  }
}  // namespace

int main(int argc, char **argv) {
  auto arguments = arguments_with_defaults(argc, argv);
  int argument_count = static_cast<int>(arguments.size()) - 1;
  benchmark::Initialize(&argument_count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(argument_count, arguments.data())) {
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
