/**
 * @file tests/restoreagent/machine_scene.h
 * @brief A Windows PE machine for the recovery agent's tests: a UEFI or MBR
 *        disk with a Windows partition (C:), a store partition (D:) holding
 *        the install folder and state file, and the boot partition; the
 *        stand-in tools in System32; and a way to run the agent program.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <winsim/core.h>
#include <winsim/machine.h>

#include "tests/restoreagent/test_ids.h"
#include "tests/support/temp_folder.h"

namespace restoreagent_test {
  namespace fs = std::filesystem;
  namespace machine = winsim::machine;

  inline constexpr const char *source_id = "{11111111-2222-4333-8444-555555555555}";
  inline constexpr const char *store_id = "{22222222-3333-4444-8555-666666666666}";
  inline constexpr const char *esp_id = "{33333333-4444-4555-8666-777777777777}";
  inline constexpr const char *loader_id = "{44444444-5555-4666-8777-888888888888}";
  inline constexpr const char *default_loader_id = "{55555555-6666-4777-8888-999999999999}";
  inline constexpr const char *source_volume = "{a0000000-0000-4000-8000-00000000000c}";
  inline constexpr const char *store_volume = "{a0000000-0000-4000-8000-00000000000d}";
  inline constexpr const char *boot_volume = "{a0000000-0000-4000-8000-0000000000ee}";
  inline constexpr std::int64_t source_length = 107374182400;  // 100 GiB
  inline constexpr int endless_wait_exit = 70;  // how a run that reached the endless wait ends here
  inline constexpr std::uint32_t mbr_signature = 0x0a1b2c3d;

  /// What one run of the agent program left.
  struct run_result_t {
    int exit_code;
    std::string out;
    std::string err;
  };

  class machine_scene_t {
  public:
    /// A UEFI machine (GPT disk, EFI system partition without a letter) or an
    /// MBR one (active boot partition without a letter).
    explicit machine_scene_t(bool mbr = false):
        _mbr(mbr) {
      machine::create(_folder.path() / "machine");
      machine::set_infinite_sleep_exit_code(endless_wait_exit);
      machine::set_utc(2026, 12, 17, 7, 30, 5);
      install_tools();
      add_disk();
      _source = machine::add_volume(volume(source_volume, 'C', source_id, 1048576));
      auto store = volume(store_volume, 'D', store_id, 1048576 + source_length);
      store.free_bytes = static_cast<std::uint64_t>(source_length);  // room for the source's used half and more
      _store = machine::add_volume(store);
      write_windows(_source);
      add_boot_partition();
      write_state(base_state());
    }

    ~machine_scene_t() {
      winsim::reset_all();
    }

    machine_scene_t(const machine_scene_t &) = delete;
    machine_scene_t &operator=(const machine_scene_t &) = delete;

    const fs::path &source_folder() const {
      return _source;
    }

    const fs::path &store_folder() const {
      return _store;
    }

    fs::path boot_folder() const {
      return machine::volume_folder(boot_volume);
    }

    fs::path install_folder() const {
      return _store / "VendrakelImage" / install_id;
    }

    fs::path state_path() const {
      return install_folder() / "state.ini";
    }

    /// The state file's text for a job of `action` with `status`.
    std::string base_state(const std::string &action = "capture", const std::string &status = "pending") const {
      std::string text = "[install]\r\nid=" + std::string(install_id) + "\r\nsource=" + source_partition_id() + "\r\nstore=" + store_partition_id() +
                         "\r\nsourceSize=" + std::to_string(source_length) + "\r\n";
      if (_mbr) {
        text += "partitionStyle=MBR\r\nbootPartition=" + boot_partition_id() + "\r\n";
      } else {
        text += "partitionStyle=GPT\r\nesp=" + std::string(esp_id) + "\r\n";
      }
      text += "loader=" + std::string(loader_id) + "\r\ndefaultLoader=" + std::string(default_loader_id) + "\r\nbootTimeout=30\r\n";
      text += "[job]\r\naction=" + action + "\r\nstatus=" + status + "\r\ntoken=" + std::string(job_token) + "\r\n";
      return text;
    }

    std::string source_partition_id() const {
      return _mbr ? "mbr-0a1b2c3d-1048576" : source_id;
    }

    std::string store_partition_id() const {
      return _mbr ? "mbr-0a1b2c3d-" + std::to_string(1048576 + source_length) : store_id;
    }

    std::string boot_partition_id() const {
      return "mbr-0a1b2c3d-" + std::to_string(boot_offset());
    }

    void write_state(const std::string &text) const {
      fs::create_directories(install_folder());
      std::ofstream {state_path(), std::ios::binary | std::ios::trunc} << text;
    }

    /// The sandbox path as the agent names it on the store volume.
    static std::string windows_state_path() {
      return std::string("D:\\VendrakelImage\\") + install_id + "\\state.ini";
    }

    /// Runs the agent program with the arguments (default: "--run" and the install id).
    run_result_t run_agent(std::vector<std::string> arguments = {"--run", install_id}) const {
      std::string command = "'" + std::string(RESTOREAGENT_PROGRAM) + "'";
      for (const auto &argument : arguments) {
        command += " '" + argument + "'";
      }
      const auto out = _folder.path() / "stdout.txt";
      const auto err = _folder.path() / "stderr.txt";
      command += " >'" + out.string() + "' 2>'" + err.string() + "'";
      const int status = std::system(command.c_str());
      return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out), read_text(err)};
    }

    static void write_windows(const fs::path &root) {
      fs::create_directories(root / "Windows" / "System32" / "config");
      std::ofstream {root / "Windows" / "System32" / "config" / "SYSTEM", std::ios::binary} << "system hive";
      std::ofstream {root / "Windows" / "explorer.exe", std::ios::binary} << "explorer";
    }

    machine::volume_t volume(const char *guid, char letter, const char *partition_id, std::int64_t offset) const {
      machine::volume_t entry;
      entry.guid = guid;
      entry.letter = letter;
      entry.partition_id = partition_id;
      entry.offset = offset;
      entry.length = source_length;
      entry.total_bytes = static_cast<std::uint64_t>(source_length);
      entry.free_bytes = static_cast<std::uint64_t>(source_length) / 2;
      return entry;
    }

  private:
    std::int64_t boot_offset() const {
      return 1048576 + 2 * source_length;
    }

    void install_tools() const {
      for (const char *tool : {"dism.exe", "diskpart.exe", "bcdedit.exe", "mountvol.exe", "wpeutil.exe"}) {
        fs::copy_file(FAKE_PE_TOOL, machine::system_folder() / tool, fs::copy_options::overwrite_existing);
      }
    }

    void add_disk() const {
      machine::disk_t disk;
      disk.gpt = !_mbr;
      disk.signature = _mbr ? mbr_signature : 0;
      machine::add_disk(disk);
    }

    void add_boot_partition() const {
      auto boot = volume(boot_volume, 0, esp_id, boot_offset());
      boot.length = 104857600;
      if (_mbr) {
        boot.boot_indicator = true;
        fs::create_directories(machine::add_volume(boot) / "Boot");
        std::ofstream {boot_folder() / "Boot" / "BCD"} << "bcd";
        return;
      }
      boot.partition_type = machine::efi_system_type;
      boot.file_system = "FAT32";
      const auto folder = machine::add_volume(boot) / "EFI" / "Microsoft" / "Boot";
      fs::create_directories(folder);
      std::ofstream {folder / "BCD"} << "bcd";
    }

    test_support::temp_folder_t _folder;
    bool _mbr;
    fs::path _source;
    fs::path _store;
  };

}  // namespace restoreagent_test
