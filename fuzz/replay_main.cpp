/**
 * @file fuzz/replay_main.cpp
 * @brief Runs a fuzz target's LLVMFuzzerTestOneInput once on every file of
 *        the folders (or on the files) named on the command line.
 *
 * The test build links each fuzz target with this driver instead of
 * libFuzzer, so the seed corpora run as regression tests under the test
 * build's sanitizers, and a crash file that libFuzzer wrote is reproduced
 * with `<target>_fuzz crash-<hash>`. Files of a folder run in name order.
 */
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {
  namespace fs = std::filesystem;

  /** The argument itself when it is a file, else the regular files in it, sorted. */
  std::vector<fs::path> inputs_of(const fs::path &argument, std::error_code &ec) {
    if (!fs::is_directory(argument, ec)) {
      return ec ? std::vector<fs::path> {} : std::vector<fs::path> {argument};
    }
    std::vector<fs::path> files;
    for (fs::directory_iterator entry {argument, ec}, end; !ec && entry != end; entry.increment(ec)) {
      if (entry->is_regular_file()) {
        files.push_back(entry->path());
      }
    }
    std::sort(files.begin(), files.end());
    return files;
  }

  bool replay(const fs::path &file) {
    std::ifstream in {file, std::ios::binary};
    if (!in) {
      std::cerr << "replay: cannot open " << file << '\n';
      return false;
    }
    const std::string bytes {std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {}};
    std::cerr << "replay: " << file.string() << " (" << bytes.size() << " bytes)\n";
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    return true;
  }
}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <folder or file>...\n";
    return 2;
  }
  std::size_t replayed = 0;
  for (int index = 1; index < argc; ++index) {
    std::error_code ec;
    const auto files = inputs_of(argv[index], ec);
    if (ec || files.empty()) {
      std::cerr << "replay: no input in " << argv[index] << (ec ? ": " + ec.message() : std::string {}) << '\n';
      return 1;
    }
    for (const auto &file : files) {
      if (!replay(file)) {
        return 1;
      }
      ++replayed;
    }
  }
  std::cerr << "replay: " << replayed << " inputs ran without a fault\n";
  return 0;
}
