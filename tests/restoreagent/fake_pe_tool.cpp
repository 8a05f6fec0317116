/**
 * @file tests/restoreagent/fake_pe_tool.cpp
 * @brief Stand-in for the Windows PE tools (dism, diskpart, bcdedit,
 *        mountvol, wpeutil), installed under their names in the machine
 *        model's System32. It changes only the model's folders and records
 *        the exact command line it was started with.
 *
 * dism writes an "image" of a folder as a plain list of its files and
 * applies it again; diskpart empties the folder of the volume its script
 * selects; mountvol gives the EFI system partition S:; bcdedit and wpeutil
 * only record. A tool whose exit code the model sets exits with it after
 * recording, without doing anything.
 *
 * Two conditions a test can plant through the environment: with
 * FAKE_PE_WIMINFO_RESIZES naming a volume's guid, dism /Get-WimInfo makes
 * that volume one MiB longer; with FAKE_PE_DISKPART_FORMATS_NOTHING set,
 * diskpart succeeds without touching the volume.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <winsim/machine.h>

namespace fs = std::filesystem;

namespace {
  constexpr const char *image_magic = "FAKEWIM1\n";

  std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  }

  /// The tool's file name ("dism.exe") from its first argument.
  std::string tool_name(const std::string &program) {
    const auto slash = program.find_last_of("\\/");
    return lower(slash == std::string::npos ? program : program.substr(slash + 1));
  }

  std::string native(const std::string &windows_path) {
    // The tests' paths are ASCII.
    return winsim::machine::native_path(std::u16string(windows_path.begin(), windows_path.end()));
  }

  /// The value of "/Name:value" among the arguments; empty when missing.
  std::string option(const std::vector<std::string> &arguments, const std::string &name) {
    const auto prefix = lower(name) + ":";
    for (const auto &argument : arguments) {
      if (lower(argument).rfind(prefix, 0) == 0) {
        return argument.substr(prefix.size());
      }
    }
    return {};
  }

  bool has(const std::vector<std::string> &arguments, const std::string &flag) {
    return std::any_of(arguments.begin(), arguments.end(), [&](const std::string &argument) { return lower(argument) == lower(flag); });
  }

  std::string read_file(const fs::path &path) {
    std::ifstream file {path, std::ios::binary};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

  int capture_image(const fs::path &image, const fs::path &folder) {
    std::map<std::string, std::string> files;
    std::vector<std::string> folders;
    for (const auto &entry : fs::recursive_directory_iterator(folder)) {
      const auto relative = fs::relative(entry.path(), folder).generic_string();
      if (entry.is_directory()) {
        folders.push_back(relative);
      } else if (entry.is_regular_file()) {
        files[relative] = read_file(entry.path());
      }
    }
    std::sort(folders.begin(), folders.end());
    std::ofstream out {image, std::ios::binary | std::ios::trunc};
    out << image_magic;
    for (const auto &name : folders) {
      out << "D " << name << "\n";
    }
    for (const auto &[name, content] : files) {
      out << "F " << content.size() << " " << name << "\n" << content;
    }
    return out ? 0 : 3;
  }

  bool is_image(const fs::path &image) {
    return read_file(image).rfind(image_magic, 0) == 0;
  }

  int apply_image(const fs::path &image, const fs::path &folder) {
    const auto bytes = read_file(image);
    if (bytes.rfind(image_magic, 0) != 0) {
      return 2;
    }
    std::size_t position = std::string(image_magic).size();
    while (position < bytes.size()) {
      const auto end = bytes.find('\n', position);
      const auto line = bytes.substr(position, end - position);
      position = end + 1;
      if (line.rfind("D ", 0) == 0) {
        fs::create_directories(folder / line.substr(2));
        continue;
      }
      const auto space = line.find(' ', 2);
      const auto size = std::stoull(line.substr(2, space - 2));
      const auto target = folder / line.substr(space + 1);
      fs::create_directories(target.parent_path());
      std::ofstream {target, std::ios::binary} << bytes.substr(position, size);
      position += size;
    }
    return 0;
  }

  /// The partition under a volume grows while the agent runs, when a test plants it.
  void resize_planted_volume() {
    const char *guid = std::getenv("FAKE_PE_WIMINFO_RESIZES");
    if (!guid) {
      return;
    }
    for (auto volume : winsim::machine::volumes()) {
      if (volume.guid == guid) {
        volume.length += 1048576;
        winsim::machine::update_volume(volume);
      }
    }
  }

  int run_dism(const std::vector<std::string> &arguments) {
    if (has(arguments, "/Capture-Image")) {
      return capture_image(native(option(arguments, "/ImageFile")), native(option(arguments, "/CaptureDir")));
    }
    if (has(arguments, "/Get-WimInfo")) {
      resize_planted_volume();
      return is_image(native(option(arguments, "/WimFile"))) ? 0 : 2;
    }
    if (has(arguments, "/Apply-Image")) {
      return apply_image(native(option(arguments, "/ImageFile")), native(option(arguments, "/ApplyDir")));
    }
    return 87;
  }

  /// Runs a script's "select volume X" and "format": empties the volume's folder.
  int run_diskpart(const std::vector<std::string> &arguments) {
    if (arguments.size() < 3 || lower(arguments[1]) != "/s") {
      return 87;
    }
    if (std::getenv("FAKE_PE_DISKPART_FORMATS_NOTHING")) {
      return 0;
    }
    const auto script = read_file(native(arguments[2]));
    const std::string select = "select volume ";
    const auto at = script.find(select);
    if (at == std::string::npos || script.find("format fs=ntfs quick") == std::string::npos) {
      return 2;
    }
    const auto folder = fs::path(native(script.substr(at + select.size(), 1) + ":\\"));
    for (const auto &entry : fs::directory_iterator(folder)) {
      fs::remove_all(entry.path());
    }
    return 0;
  }

  /// "S: /S": gives the EFI system partition the drive letter S.
  int run_mountvol(const std::vector<std::string> &arguments) {
    if (arguments.size() < 3 || lower(arguments[2]) != "/s") {
      return 87;
    }
    for (const auto &volume : winsim::machine::volumes()) {
      if (volume.partition_type == winsim::machine::efi_system_type) {
        winsim::machine::set_letter(volume.guid, static_cast<char>(std::toupper(static_cast<unsigned char>(arguments[1][0]))));
        return 0;
      }
    }
    return 2;
  }
}  // namespace

int main(int argc, char *argv[]) {
  const char *line = std::getenv("WINSIM_COMMAND_LINE");
  const std::vector<std::string> arguments(argv, argv + argc);
  const auto name = tool_name(arguments.front());
  winsim::machine::record_tool_run(line ? line : name);
  if (const int exit_code = winsim::machine::tool_exit_code(name)) {
    return exit_code;
  }
  if (name == "dism.exe") {
    return run_dism(arguments);
  }
  if (name == "diskpart.exe") {
    return run_diskpart(arguments);
  }
  if (name == "mountvol.exe") {
    return run_mountvol(arguments);
  }
  return 0;
}
