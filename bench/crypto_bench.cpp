// Per-packet AES-128-GCM and AES-128-CBC: the crypto wrappers against a bare
// OpenSSL EVP loop doing the same work (context made once, IV set per
// packet), on the stream's packet sizes: about 1 KB of video, about 300 B of
// audio.
//
// Both sides run in the same benchmark, in alternating batches of packets,
// so that load from elsewhere on the machine hits them alike. Counters give
// nanoseconds per packet for each side and their ratio (wrapper / bare); the
// medians of five repetitions are summarised at the end. The wrappers are
// meant to stay within 1.10 and to make OpenSSL allocate nothing per packet
// (every OpenSSL allocation is counted).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include "src/core/crypto.h"

namespace {
  constexpr std::size_t video_packet_size = 1024;
  constexpr std::size_t audio_packet_size = 300;
  constexpr int packets_per_batch = 64;

  const crypto::aes_t key(16, 0x3c);

  std::atomic<std::uint64_t> openssl_allocations {0};

  void *counting_malloc(std::size_t size, const char *, int) {
    ++openssl_allocations;
    return std::malloc(size);
  }

  void *counting_realloc(void *memory, std::size_t size, const char *, int) {
    ++openssl_allocations;
    return std::realloc(memory, size);
  }

  void plain_free(void *memory, const char *, int) {
    std::free(memory);
  }

  /** Inputs and outputs of one packet, reused for every packet. */
  struct packet_t {
    explicit packet_t(std::size_t size):
        plaintext(size, 0x5a),
        output(size + 32) {
      iv[11] = 'V';
    }

    std::string_view text() const {
      return std::string_view(reinterpret_cast<const char *>(plaintext.data()), plaintext.size());
    }

    /** A new IV per packet, as the stream's counter gives. */
    void next_iv() {
      ++counter;
      for (int i = 0; i < 8; ++i) {
        iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
      }
    }

    std::vector<std::uint8_t> plaintext;
    std::vector<std::uint8_t> output;
    std::array<std::uint8_t, 16> iv {};
    std::uint64_t counter = 0;
  };

  struct gcm_wrapper_t {
    int encrypt(packet_t &packet) {
      auto iv = std::span<const std::uint8_t>(packet.iv.data(), 12);
      return cipher.encrypt_split(packet.text(), packet.output.data(), packet.output.data() + 16, iv);
    }

    crypto::aes_gcm_t cipher {key, false};
  };

  struct gcm_bare_t {
    gcm_bare_t() {
      std::array<std::uint8_t, 12> iv {};
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data());
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    }

    int encrypt(packet_t &packet) {
      int length = 0;
      int final_length = 0;
      auto tag = packet.output.data();
      auto ciphertext = tag + 16;
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, packet.iv.data());
      EVP_EncryptUpdate(ctx.get(), ciphertext, &length, packet.plaintext.data(), static_cast<int>(packet.plaintext.size()));
      EVP_EncryptFinal_ex(ctx.get(), ciphertext + length, &final_length);
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
      return length + final_length;
    }

    crypto::cipher_ctx_ptr ctx {EVP_CIPHER_CTX_new()};
  };

  struct cbc_wrapper_t {
    int encrypt(packet_t &packet) {
      return cipher.encrypt(packet.text(), packet.output.data(), packet.iv);
    }

    crypto::aes_cbc_t cipher {key, true};
  };

  struct cbc_bare_t {
    cbc_bare_t() {
      std::array<std::uint8_t, 16> iv {};
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
      EVP_CIPHER_CTX_set_padding(ctx.get(), 1);
    }

    int encrypt(packet_t &packet) {
      int length = 0;
      int final_length = 0;
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, packet.iv.data());
      EVP_EncryptUpdate(ctx.get(), packet.output.data(), &length, packet.plaintext.data(), static_cast<int>(packet.plaintext.size()));
      EVP_EncryptFinal_ex(ctx.get(), packet.output.data() + length, &final_length);
      return length + final_length;
    }

    crypto::cipher_ctx_ptr ctx {EVP_CIPHER_CTX_new()};
  };

  /** Nanoseconds for one batch of packets. */
  template <class Encryptor>
  double time_batch(Encryptor &encryptor, packet_t &packet) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < packets_per_batch; ++i) {
      packet.next_iv();
      auto length = encryptor.encrypt(packet);
      benchmark::DoNotOptimize(length);
      benchmark::ClobberMemory();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  }

  /** One iteration: a batch through each side, the side going first alternating. */
  template <class Wrapper, class Bare>
  void wrapper_against_bare(benchmark::State &state) {
    packet_t packet(state.range(0));
    Wrapper wrapper;
    Bare bare;
    // Contexts appear on first use; count only what happens per packet after.
    wrapper.encrypt(packet);
    bare.encrypt(packet);
    std::uint64_t wrapper_allocations = 0;
    double wrapper_ns = 0;
    double bare_ns = 0;
    bool wrapper_first = true;
    for (auto _ : state) {
      if (!wrapper_first) {
        bare_ns += time_batch(bare, packet);
      }
      auto allocations_before = openssl_allocations.load();
      wrapper_ns += time_batch(wrapper, packet);
      wrapper_allocations += openssl_allocations.load() - allocations_before;
      if (wrapper_first) {
        bare_ns += time_batch(bare, packet);
      }
      wrapper_first = !wrapper_first;
    }
    auto packets = static_cast<double>(state.iterations()) * packets_per_batch;
    state.counters["wrapper_ns"] = wrapper_ns / packets;
    state.counters["bare_ns"] = bare_ns / packets;
    state.counters["ratio"] = bare_ns > 0 ? wrapper_ns / bare_ns : 0;
    state.counters["wrapper_allocs"] = static_cast<double>(wrapper_allocations) / packets;
    state.SetBytesProcessed(static_cast<std::int64_t>(2 * packets) * state.range(0));
  }

  void packet_sizes(benchmark::internal::Benchmark *bench) {
    bench->Arg(video_packet_size)->Arg(audio_packet_size)->Repetitions(5)->ReportAggregatesOnly(true);
  }

  BENCHMARK_TEMPLATE(wrapper_against_bare, gcm_wrapper_t, gcm_bare_t)->Name("gcm")->Apply(packet_sizes);
  BENCHMARK_TEMPLATE(wrapper_against_bare, cbc_wrapper_t, cbc_bare_t)->Name("cbc")->Apply(packet_sizes);

  /** Prints as usual, then one line per case with the median ratio and allocations. */
  class ratio_reporter_t: public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
      ConsoleReporter::ReportRuns(runs);
      for (const auto &run : runs) {
        bool is_median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        auto ratio = run.counters.find("ratio");
        auto allocations = run.counters.find("wrapper_allocs");
        if (is_median && ratio != run.counters.end() && allocations != run.counters.end()) {
          results[run.run_name.function_name + " " + run.run_name.args + " B"] = {ratio->second.value, allocations->second.value};
        }
      }
    }

    void Finalize() override {
      ConsoleReporter::Finalize();
      if (results.empty()) {
        std::printf("no case ran: no ratio\n");
        return;
      }
      bool all_within = true;
      bool none_allocated = true;
      for (const auto &[name, result] : results) {
        all_within = all_within && result.ratio <= 1.10;
        none_allocated = none_allocated && result.allocations_per_packet == 0;
        std::printf("ratio %-10s wrapper/bare = %.3f, OpenSSL allocations per packet = %g\n", name.c_str(), result.ratio, result.allocations_per_packet);
      }
      std::printf("wrappers within 10%% of the bare loop: %s; allocation-free per packet: %s\n", all_within ? "yes" : "NO", none_allocated ? "yes" : "NO");
    }

  private:
    struct result_t {
      double ratio;
      double allocations_per_packet;
    };

    std::map<std::string, result_t> results;
  };
}  // namespace

int main(int argc, char **argv) {
  // Before OpenSSL allocates anything, or it refuses the change.
  if (CRYPTO_set_mem_functions(counting_malloc, counting_realloc, plain_free) != 1) {
    std::fprintf(stderr, "could not count OpenSSL allocations\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  ratio_reporter_t reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
