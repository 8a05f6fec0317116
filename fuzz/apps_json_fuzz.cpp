/**
 * @file fuzz/apps_json_fuzz.cpp
 * @brief The applications file reader, on a file holding the input, and
 *        the environment expansion on the input as text.
 *
 * Reading the file sets its "env" members in the process's environment;
 * the environment is put back after each input so that inputs stay
 * independent. Checked: every application read has an id.
 */
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz/fuzz_support.h"
#include "src/platform/process.h"
#include "src/process/app_catalogue.h"
#include "tests/support/temp_folder.h"

namespace {
  /**
   * The host environment as it was before the first input. Every input
   * starts from it, so it is read once rather than around each input:
   * reading the whole environment costs more than the rest of an input.
   */
  const platf::environment_t &environment_before_inputs() {
    static const auto saved = platf::host_environment();
    return saved;
  }

  /**
   * The process's environment block as it stands, entry by entry. The
   * substitute keeps the environment in `environ`, so comparing this copy
   * tells cheaply whether an input changed anything, where reading the host
   * environment through the platform (UTF-16 and back) costs more than the
   * rest of an input.
   */
  std::vector<std::string> environment_block() {
    std::vector<std::string> entries;
    for (char **entry = environ; entry && *entry; ++entry) {
      entries.emplace_back(*entry);
    }
    return entries;
  }

  /** Puts the host environment back as it was before the first input. */
  class environment_restorer_t {
  public:
    environment_restorer_t():
        saved(environment_before_inputs()) {
      block_as_saved();
    }

    ~environment_restorer_t() {
      if (environment_block() == block_as_saved()) {
        return;
      }
      restore();
      block_as_saved() = environment_block();
    }

    environment_restorer_t(const environment_restorer_t &) = delete;
    environment_restorer_t &operator=(const environment_restorer_t &) = delete;

  private:
    /**
     * `saved` as the environment block spelt it when it last held just that;
     * first read by the first restorer's constructor, before any input.
     */
    static std::vector<std::string> &block_as_saved() {
      static auto block = environment_block();
      return block;
    }

    void restore() {
      const auto current = platf::host_environment();
      for (const auto &entry : current.entries()) {
        if (!saved.find(entry.name)) {
          platf::unset_env(entry.name);
        }
      }
      for (const auto &entry : saved.entries()) {
        const auto *value = current.find(entry.name);
        if (!value || *value != entry.value) {
          platf::set_env(entry.name, entry.value);
        }
      }
    }

    const platf::environment_t &saved;
  };

  void expand_text(std::string_view text) {
    static const auto environment = platf::environment_t::from_strings({"PATH=C:\\Windows", "Tools=C:\\Tools", "=C:=C:\\"});
    try {
      proc::expand_env(environment, text);
    } catch (const std::out_of_range &) {
      // An unclosed "$(" is reported this way.
    }
  }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool quiet = fuzz_support::silence_logging();
  (void) quiet;
  static const test_support::temp_folder_t folder {fuzz_support::memory_folder()};
  const auto text = fuzz_support::as_text(data, size);
  expand_text(text);

  const auto apps_file = folder.path() / "apps.json";
  test_support::write_text(apps_file, std::string {text});
  const environment_restorer_t restorer;
  const auto catalogue = proc::parse(apps_file.string());
  if (!catalogue) {
    return 0;
  }
  for (const auto &app : catalogue->apps) {
    fuzz_support::check(!app.id.empty(), "an application without an id");
  }
  return 0;
}
