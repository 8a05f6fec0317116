/**
 * @file winsim/include/winsim/machine.h
 * @brief Test control of the machine model: disks, volumes and drive
 *        letters, Windows PE's MiniNT key and System32, scripted GUIDs,
 *        clock and dialog answers, and the endless wait's exit.
 *
 * The model lives in a sandbox folder of the test, named by the environment
 * variable WINSIM_MACHINE, so that the programs a test starts (the agent
 * and the Windows PE tools standing in for the real ones) share it: each
 * call reads and writes the sandbox's "machine.json". Every volume is a
 * folder of the sandbox; "C:\..." names a file in the folder of the volume
 * that has the letter C, "\\?\Volume{guid}\..." one in that volume's folder,
 * and X: (the Windows PE RAM drive) the sandbox's folder "x", which holds
 * "Windows\System32". Nothing is ever mapped to a Linux device.
 *
 * Without a model (no WINSIM_MACHINE) there are no volumes, no MiniNT key,
 * and paths reach Linux unchanged. `winsim::reset_all` leaves the model
 * (unsets WINSIM_MACHINE); the sandbox's files stay for the test to remove.
 *
 * `winsim::fail_next` reaches DeviceIoControl by request:
 * "DeviceIoControl(IOCTL_DISK_GET_PARTITION_INFO_EX)",
 * "DeviceIoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)",
 * "DeviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY)",
 * "DeviceIoControl(IOCTL_DISK_GET_DRIVE_LAYOUT_EX)".
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace winsim::machine {

  inline constexpr const char *basic_data_type = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
  inline constexpr const char *efi_system_type = "{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}";

  struct disk_t {
    std::uint32_t number = 0;
    std::uint32_t bus_type = 11;  ///< STORAGE_BUS_TYPE (11 SATA, 7 USB)
    bool gpt = true;
    std::uint32_t signature = 0;  ///< MBR disk signature
  };

  struct volume_t {
    std::string guid;  ///< "{...}" lower case; the volume GUID path's part
    char letter = 0;  ///< 0: no drive letter
    std::uint32_t disk = 0;
    std::uint32_t extents = 1;  ///< more than 1 does not fit one extent's record
    std::string file_system = "NTFS";
    std::string partition_type = basic_data_type;  ///< GPT partition type
    std::string partition_id;  ///< GPT unique partition id
    std::uint8_t mbr_type = 7;  ///< MBR partition type
    bool boot_indicator = false;  ///< MBR active flag
    bool logical = false;  ///< MBR: in the extended partition, after the four primary entries
    std::int64_t offset = 1048576;
    std::int64_t length = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
  };

  /// A dialog that MessageBoxW showed.
  struct dialog_t {
    std::string caption;  ///< UTF-8
    std::string text;  ///< UTF-8
    std::uint32_t flags;
  };

  /// Starts an empty machine in `sandbox` (created when missing) and sets
  /// WINSIM_MACHINE for this process and the ones it starts: Windows PE
  /// (the MiniNT key present), X:\Windows\System32 created, no disks.
  void create(const std::filesystem::path &sandbox);

  /// Whether a model is set (WINSIM_MACHINE names a sandbox with a model).
  bool active();

  /// The sandbox folder; empty without a model.
  std::filesystem::path sandbox();

  /// Whether HKEY_LOCAL_MACHINE holds "SYSTEM\CurrentControlSet\Control\MiniNT".
  void set_winpe(bool winpe);

  void add_disk(const disk_t &disk);

  /// Adds a volume and creates its folder; returns the folder.
  std::filesystem::path add_volume(const volume_t &volume);

  /// Changes a volume (found by its guid) to `volume`.
  void update_volume(const volume_t &volume);

  /// The volumes, in the order they were added.
  std::vector<volume_t> volumes();

  /// Gives the volume with `guid` the drive letter (0 removes its letter).
  void set_letter(const std::string &guid, char letter);

  /// The folder of the volume with `guid`.
  std::filesystem::path volume_folder(const std::string &guid);

  /// The Linux path that a Windows path names in the model; the path
  /// unchanged (as UTF-8) when it is no drive or volume path or without a
  /// model. A letter that names no volume gives a path that does not exist.
  std::string native_path(std::u16string_view windows_path);

  /// The folder that GetSystemDirectoryW names ("X:\Windows\System32").
  std::filesystem::path system_folder();

  /// GUIDs ("{...}") that CoCreateGuid hands out next, in order.
  void queue_guids(const std::vector<std::string> &guids);

  /// What GetSystemTime reports from now on (UTC).
  void set_utc(int year, int month, int day, int hour, int minute, int second);

  /// What MessageBoxW returns (IDRETRY 4, IDCANCEL 2).
  void set_message_box_answer(int answer);

  /// Every dialog shown, oldest first.
  std::vector<dialog_t> dialogs();

  /// Records a shown dialog (MessageBoxW's model).
  void record_dialog(const dialog_t &dialog);

  /// Makes Sleep(INFINITE) end the process with `exit_code`, after flushing
  /// its standard streams, instead of waiting forever.
  void set_infinite_sleep_exit_code(int exit_code);

  /// Makes the next call of `function`, in whichever process of the machine
  /// makes it, throw std::bad_alloc, as an allocation failing inside it
  /// would. "CoCreateGuid" honours it.
  void throw_bad_alloc_next(const std::string &function);

  /// The exit code a stand-in tool ("dism.exe") ends with; 0 unless set.
  void set_tool_exit_code(const std::string &tool, int exit_code);
  int tool_exit_code(const std::string &tool);

  /// The command lines the stand-in tools were started with, oldest first.
  void record_tool_run(const std::string &command_line);
  std::vector<std::string> tool_runs();

}  // namespace winsim::machine
