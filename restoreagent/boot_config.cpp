/**
 * @file restoreagent/boot_config.cpp
 * @brief Locating the BCD store and switching the default boot entry.
 */
#include "restoreagent/boot_config.h"

#include <vector>

#include "restoreagent/agent_error.h"
#include "restoreagent/handle_guard.h"
#include "restoreagent/job_support.h"
#include "restoreagent/partitions.h"
#include "restoreagent/state_file.h"
#include "restoreagent/tool_runner.h"

namespace restoreagent {
  namespace {
    // Finds the BCD store the machine boots from and writes the default entry and menu timeout
    // into it with bcdedit. The partitionStyle value in the state file picks the search: "MBR"
    // walks the volume GUID paths, so the boot partition needs no drive letter to be found, and
    // any other value scans the drive letters for the EFI system partition. Both searches insist
    // on exactly one match and return a path that starts with a drive letter. That path is what
    // set_boot_default expects as its store.
    constexpr const WCHAR *install_section = RA_WIDE("install");
    constexpr const WCHAR *efi_system_type = RA_WIDE("{c12a7328-f81f-11d2-ba4b-00a0c93ec93b}");
    constexpr DWORD volume_name_length = MAX_PATH;
    // GetLogicalDrives uses bit 0 for A:, so S: is bit 18 (0x40000).
    constexpr DWORD esp_mount_bit = 1u << ('S' - 'A');
    constexpr const WCHAR *running_timeout = RA_WIDE("5");

    wide_text_t letter_root(WCHAR letter) {
      return wide_text_t(1, letter) + RA_WIDE(":\\");
    }

    wide_text_t letter_device(WCHAR letter) {
      return RA_WIDE("\\\\.\\") + wide_text_t(1, letter) + RA_WIDE(":");
    }

    /// Whether an open volume lies in exactly one extent on `disk_number`.
    bool lies_on_disk(HANDLE volume, DWORD disk_number) {
      VOLUME_DISK_EXTENTS extents {};
      return query_single_extent(volume, extents) && extents.NumberOfDiskExtents == 1 && extents.Extents[0].DiskNumber == disk_number;
    }

    /// Whether the volume behind a volume GUID path is the active MBR boot
    /// partition `boot_id` on `disk_number`; a volume that cannot say is not.
    bool is_boot_candidate(const wide_text_t &volume_path, const wide_text_t &boot_id, DWORD disk_number) {
      // With its trailing backslash the path names the root directory; without it, the volume
      // device that the queries need. The caller has checked that the backslash is there.
      handle_guard_t volume {open_device_for_query(volume_path.substr(0, volume_path.size() - 1))};
      PARTITION_INFORMATION_EX partition {};
      if (!volume.valid() || !query_partition(volume.get(), partition)) {
        return false;
      }
      // The style test must come first, because the Mbr and Gpt fields share one union and
      // BootIndicator means nothing on a GPT partition.
      if (partition.PartitionStyle != PARTITION_STYLE_MBR || !partition.Mbr.BootIndicator || !lies_on_disk(volume.get(), disk_number)) {
        return false;
      }
      // make_partition_id raises for a partition it cannot name, such as one that is not NTFS.
      // During a scan that only means "not this one", so the error must not end the search.
      try {
        return make_partition_id(partition, disk_number) == boot_id;
      } catch (const agent_error_t &) {
        return false;
      }
    }

    std::vector<wide_text_t> find_boot_volumes(const wide_text_t &boot_id, DWORD disk_number) {
      WCHAR name[volume_name_length] = {};
      const HANDLE search = FindFirstVolumeW(name, volume_name_length);
      check_or_throw(search != INVALID_HANDLE_VALUE, "BOOT_VOLUME_ENUM");
      std::vector<wide_text_t> candidates;
      // FindFirstVolumeW has already filled in the first name, so the body runs before the next
      // one is fetched.
      do {
        const wide_text_t volume_path {name};
        if (!volume_path.empty() && volume_path.back() == '\\' && is_boot_candidate(volume_path, boot_id, disk_number)) {
          candidates.push_back(volume_path);
        }
      } while (FindNextVolumeW(search, name, volume_name_length));
      FindVolumeClose(search);
      return candidates;
    }

    // Tests the drive bits from D: upwards and passes over X:, the usual system drive of Windows
    // PE. With C: and D: in use (mask 0xC), bit 3 is set and bit 4 is clear, so the result is E:.
    WCHAR first_free_boot_letter() {
      const DWORD drives = GetLogicalDrives();
      for (WCHAR letter = 'D'; letter <= 'Z'; ++letter) {
        if (letter != 'X' && !(drives & (1u << (letter - 'A')))) {
          return letter;
        }
      }
      raise_without_error("MBR_BOOT_LETTER_REQUIRED");
    }

    wide_text_t locate_mbr_store(const wide_text_t &state_path, DWORD source_disk) {
      const auto boot_id = ini_get(state_path, install_section, RA_WIDE("bootPartition"));
      // is_partition_id also accepts GUID ids, so the prefix test narrows the value to the MBR
      // form. A missing key reads as empty and fails here too.
      check_or_throw(is_partition_id(boot_id) && boot_id.compare(0, 4, RA_WIDE("mbr-")) == 0, "MBR_BOOT_ID");
      const auto source_id = ini_get(state_path, install_section, RA_WIDE("source"));
      const auto store_id = ini_get(state_path, install_section, RA_WIDE("store"));
      // The boot partition has to be separate from both the source and the store partition; a
      // setup that boots from either one is refused.
      check_or_throw(boot_id != source_id && boot_id != store_id, "BOOT_TARGET_COLLISION");

      const auto candidates = find_boot_volumes(boot_id, source_disk);
      check_or_throw(candidates.size() == 1, "MBR_BOOT_NOT_UNIQUE");
      const auto &volume_path = candidates.front();
      // These checks go through the volume GUID path, so a failure here happens before any drive
      // letter is assigned.
      require_real_path(volume_path + RA_WIDE("Boot\\BCD"));
      check_or_throw(is_ntfs_volume(volume_path), "MBR_BOOT_NTFS_REQUIRED");

      const WCHAR letter = first_free_boot_letter();
      // SetVolumeMountPointW needs a trailing backslash on both arguments; letter_root adds one,
      // and the enumerated volume path still has its own.
      check_or_throw(SetVolumeMountPointW(letter_root(letter).c_str(), volume_path.c_str()) != FALSE, "MBR_BOOT_MOUNT");
      return letter_root(letter) + RA_WIDE("Boot\\BCD");
    }

    /// The BCD paths of the drive letters that show the EFI system partition `esp_id`.
    std::vector<wide_text_t> find_esp_stores(const wide_text_t &esp_id, DWORD source_disk) {
      std::vector<wide_text_t> stores;
      for (WCHAR letter = 'C'; letter <= 'Z'; ++letter) {
        if (!is_scanned_letter(letter)) {
          continue;
        }
        handle_guard_t volume {open_device_for_query(letter_device(letter))};
        PARTITION_INFORMATION_EX partition {};
        if (!volume.valid() || !query_partition(volume.get(), partition)) {
          continue;
        }
        if (partition.PartitionStyle != PARTITION_STYLE_GPT || guid_to_string(partition.Gpt.PartitionId) != esp_id) {
          continue;
        }
        // Once the id matches, a wrong type, a wrong disk or a missing BCD raises instead of
        // moving on to the next letter, since the state file then disagrees with the machine.
        check_or_throw(guid_to_string(partition.Gpt.PartitionType) == efi_system_type, "ESP_TYPE");
        check_or_throw(lies_on_disk(volume.get(), source_disk), "ESP_DISK");
        const auto store = letter_root(letter) + RA_WIDE("EFI\\Microsoft\\Boot\\BCD");
        require_real_path(store);
        stores.push_back(store);
      }
      return stores;
    }

    wide_text_t locate_esp_store(const wide_text_t &state_path, DWORD source_disk) {
      const auto esp_id = ini_get(state_path, install_section, RA_WIDE("esp"));
      check_or_throw(is_guid_id(esp_id), "ESP_ID");
      // The first pass uses the letters already assigned. If none shows the partition, mountvol
      // puts it on S: and the second pass scans again, so the new mount goes through the same id,
      // type and disk checks. One partition visible under two letters counts as two stores and
      // raises.
      for (int pass = 0; pass < 2; ++pass) {
        const auto stores = find_esp_stores(esp_id, source_disk);
        check_or_throw(stores.size() <= 1, "ESP_NOT_UNIQUE");
        if (stores.size() == 1) {
          return stores.front();
        }
        if (pass == 0) {
          // mountvol needs S: to be free, so a letter in use is reported under its own error code
          // first.
          check_or_throw(!(GetLogicalDrives() & esp_mount_bit), "ESP_LETTER_BUSY");
          run_system_tool(RA_WIDE("mountvol.exe"), RA_WIDE("S: /S"));
        }
      }
      raise_without_error("ESP_NOT_FOUND");
    }

    // Accepts one to three digits, so 0 to 999: "30" passes, while an empty text, "-1" and "1000"
    // fail.
    bool is_boot_timeout(const wide_text_t &timeout) {
      return !timeout.empty() && timeout.size() <= 3 && timeout.find_first_not_of(RA_WIDE("0123456789")) == wide_text_t::npos;
    }
  }  // namespace

  wide_text_t locate_bcd_store(const wide_text_t &state_path, DWORD source_disk) {
    // The comparison is exact, so "mbr" or a missing value leads to the EFI search.
    if (ini_get(state_path, install_section, RA_WIDE("partitionStyle")) == RA_WIDE("MBR")) {
      return locate_mbr_store(state_path, source_disk);
    }
    return locate_esp_store(state_path, source_disk);
  }

  void set_boot_default(const wide_text_t &state_path, const wide_text_t &bcd_store, bool job_running) {
    const auto entry = ini_get(state_path, install_section, job_running ? RA_WIDE("loader") : RA_WIDE("defaultLoader"));
    const auto timeout = ini_get(state_path, install_section, RA_WIDE("bootTimeout"));
    // bootTimeout is checked even while the job runs and 5 seconds is used instead, so a bad value
    // shows up before the store is changed and not when the normal default is restored. The
    // accepted forms hold no spaces or quotes, which is why they are appended unquoted below.
    check_or_throw(is_guid_id(entry) && is_boot_timeout(timeout), "BOOT_METADATA");
    const auto store_argument = RA_WIDE("/store ") + quote_argument(bcd_store);
    run_system_tool(RA_WIDE("bcdedit.exe"), store_argument + RA_WIDE(" /default ") + entry);
    // The timeout is a separate bcdedit run; if it fails, the default entry has already been
    // switched.
    run_system_tool(RA_WIDE("bcdedit.exe"), store_argument + RA_WIDE(" /timeout ") + (job_running ? wide_text_t(running_timeout) : timeout));
  }

}  // namespace restoreagent
