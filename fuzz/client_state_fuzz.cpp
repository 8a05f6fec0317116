/**
 * @file fuzz/client_state_fuzz.cpp
 * @brief The client state file reader, on a file holding the input.
 *
 * The input is written as the client state file in a folder in memory, read
 * with `load_client_state`, saved back and read again. Checked: nothing
 * escapes the reader or the save, and reading a saved file gives the same
 * devices and unique id. The input is then written again and web-interface
 * credentials saved into it, as the "creds" command does: nothing escapes,
 * a refused save leaves the file as it was, and a save that succeeds leaves
 * credentials that read back.
 */
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/config/config.h"
#include "src/gamestream/client_store.h"
#include "src/gamestream/httpshared.h"
#include "tests/support/temp_folder.h"

namespace {
  bool same_devices(const std::vector<nvhttp::named_device_t> &left, const std::vector<nvhttp::named_device_t> &right) {
    if (left.size() != right.size()) {
      return false;
    }
    for (std::size_t index = 0; index < left.size(); ++index) {
      const auto &a = left[index];
      const auto &b = right[index];
      if (a.name != b.name || a.uuid != b.uuid || a.cert != b.cert || a.enabled != b.enabled) {
        return false;
      }
    }
    return true;
  }

  /** Saves credentials into a state file holding `input`; the saver takes the client-store lock itself. */
  void check_credentials_save(const std::filesystem::path &state_file, const std::string &input) {
    test_support::write_text(state_file, input);
    if (httpshared::save_credentials(state_file.string(), "fuzz", "password") != 0) {
      fuzz_support::check(test_support::read_text(state_file) == input, "a refused credentials save changed the file");
      return;
    }
    fuzz_support::check(httpshared::credentials_exist(state_file.string()), "saved credentials do not read back");
  }

  void check_client_state_round_trip(const std::filesystem::path &state_file, const std::string &input) {
    test_support::write_text(state_file, input);
    config::nvhttp.file_state = state_file.string();

    std::lock_guard lock {nvhttp::client_store_mutex};
    nvhttp::named_devices.clear();
    nvhttp::client_cert_store.clear();
    httpshared::unique_id.clear();
    nvhttp::load_client_state();
    fuzz_support::check(!httpshared::unique_id.empty(), "no unique id after loading");

    const auto file = nvhttp::read_json_file(config::nvhttp.file_state);
    if (file.state != nvhttp::json_file_t::state_e::read) {
      return;  // unreadable files are never rewritten
    }
    const auto devices = nvhttp::named_devices;
    const auto unique_id = httpshared::unique_id;
    if (!nvhttp::save_client_state()) {
      return;  // a file that is JSON but no object is left as it is
    }
    nvhttp::named_devices.clear();
    nvhttp::load_client_state();
    fuzz_support::check(same_devices(devices, nvhttp::named_devices), "the saved file reads back as other devices");
    fuzz_support::check(unique_id == httpshared::unique_id, "the saved file reads back with another unique id");
  }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool quiet = fuzz_support::silence_logging();
  (void) quiet;
  static const test_support::temp_folder_t folder {fuzz_support::memory_folder()};
  const auto state_file = folder.path() / "state.json";
  const std::string input {fuzz_support::as_text(data, size)};
  check_client_state_round_trip(state_file, input);
  check_credentials_save(state_file, input);
  return 0;
}
