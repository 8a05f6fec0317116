// HTTPS client admission against a client store of 1,300 paired devices:
// the trust check and the enabled check the client check runs after each
// handshake, for a paired certificate (the last one added, the worst place
// in a list) and for a stranger's. The store is loaded from a real client
// state file in a temporary folder, as the host loads it at start.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "src/config/config.h"
#include "src/core/crypto.h"
#include "src/gamestream/client_store.h"
#include "tests/support/certificate_batch.h"

namespace {
  constexpr std::size_t paired_devices = 1300;

  struct store_fixture_t {
    std::vector<std::string> pems;
    crypto::x509_ptr known;
    crypto::x509_ptr stranger;
  };

  void write_state_file(const std::string &path, const std::vector<std::string> &pems) {
    boost::property_tree::ptree array;
    for (std::size_t index = 0; index < pems.size(); ++index) {
      boost::property_tree::ptree device;
      device.put("name", "device " + std::to_string(index));
      device.put("cert", pems[index]);
      device.put("uuid", "UUID-" + std::to_string(index));
      device.put("enabled", true);
      array.push_back({"", device});
    }
    boost::property_tree::ptree tree;
    tree.put("root.uniqueid", "HOST-ID");
    tree.add_child("root.named_devices", array);
    boost::property_tree::write_json(path, tree);
  }

  /** The process-wide store loaded with the paired devices, made once. */
  const store_fixture_t &loaded_store() {
    static const store_fixture_t fixture = [] {
      store_fixture_t made;
      made.pems = test_support::self_signed_batch(paired_devices + 1, "client ");
      if (made.pems.size() != paired_devices + 1) {
        std::fprintf(stderr, "Couldn't make the certificates\n");
        std::exit(1);
      }
      const auto folder = std::filesystem::temp_directory_path() / "lumivane_admission_bench";
      std::filesystem::create_directories(folder);
      config::nvhttp.file_state = (folder / "state.json").string();
      write_state_file(config::nvhttp.file_state, {made.pems.begin(), made.pems.begin() + paired_devices});
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        nvhttp::load_client_state();
      }
      std::filesystem::remove_all(folder);
      made.known = crypto::x509_from_pem(made.pems[paired_devices - 1]);
      made.stranger = crypto::x509_from_pem(made.pems[paired_devices]);
      return made;
    }();
    return fixture;
  }

  /** What the client check asks the store for one presented certificate; true when admitted. */
  bool admit(X509 *presented) {
    std::lock_guard lock {nvhttp::client_store_mutex};
    if (nvhttp::client_cert_store.verify(presented)) {
      return false;
    }
    return nvhttp::client_cert_enabled(crypto::x509_to_pem(presented));
  }

  void admission(benchmark::State &state, bool paired) {
    const auto &fixture = loaded_store();
    X509 *presented = paired ? fixture.known.get() : fixture.stranger.get();
    for (auto _ : state) {
      bool admitted = admit(presented);
      benchmark::DoNotOptimize(admitted);
      if (admitted != paired) {
        state.SkipWithError("wrong verdict");
        break;
      }
    }
    state.counters["devices"] = static_cast<double>(paired_devices);
  }

  void BM_admit_paired_client(benchmark::State &state) {
    admission(state, true);
  }

  void BM_refuse_stranger(benchmark::State &state) {
    admission(state, false);
  }
}  // namespace

BENCHMARK(BM_admit_paired_client)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_refuse_stranger)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
