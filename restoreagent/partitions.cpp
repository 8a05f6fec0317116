/**
 * @file restoreagent/partitions.cpp
 * @brief Partition ids, volume inspection and lookup.
 */
#include "restoreagent/partitions.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "restoreagent/agent_error.h"
#include "restoreagent/handle_guard.h"
#include "restoreagent/job_support.h"

namespace restoreagent {
  namespace {
    // Names partitions by ids that do not depend on drive letters and finds them again by those
    // ids. inspect_volume goes from a letter to the partition, its single disk extent and that
    // disk's bus type, then has make_partition_id build the id. find_partition repeats this for
    // each scanned letter and compares the results. Failed checks raise error codes, which
    // find_partition treats as "not a candidate".
    constexpr const WCHAR *basic_data_type = RA_WIDE("{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}");
    constexpr BYTE mbr_ntfs_type = 7;
    constexpr DWORD device_descriptor_buffer = 4096;
    constexpr DWORD drive_layout_buffer = 65536;
    constexpr DWORD mbr_primary_entries = 4;
    // "mbr-", 8 digits, a hyphen and one offset digit make 14 characters. The longest positive
    // LONGLONG has 19 digits, which makes 13 + 19 = 32.
    constexpr std::size_t mbr_id_shortest = 14;
    constexpr std::size_t mbr_id_longest = 32;
    constexpr std::size_t mbr_id_hyphen = 12;
    constexpr DWORD accepted_bus_types[] = {BusTypeSata, BusTypeAta, BusTypeNvme, BusTypeScsi, BusTypeRAID};

    // Checks the half-open range from first to end; the caller must keep end within the text. An
    // empty range passes.
    bool all_of_set(const wide_text_t &text, std::size_t first, std::size_t end, const WCHAR *allowed) {
      const wide_text_t allowed_text {allowed};
      for (std::size_t index = first; index < end; ++index) {
        if (allowed_text.find(text[index]) == wide_text_t::npos) {
          return false;
        }
      }
      return true;
    }

    wide_text_t disk_path(DWORD disk_number) {
      return RA_WIDE("\\\\.\\PhysicalDrive") + widen(std::to_string(disk_number));
    }

    bool is_accepted_bus(DWORD bus_type) {
      return std::find(std::begin(accepted_bus_types), std::end(accepted_bus_types), bus_type) != std::end(accepted_bus_types);
    }

    bool is_data_partition(const PARTITION_INFORMATION_EX &partition) {
      // The style decides which half of the Gpt/Mbr union may be read.
      if (partition.PartitionStyle == PARTITION_STYLE_GPT) {
        return guid_to_string(partition.Gpt.PartitionType) == basic_data_type;
      }
      return partition.PartitionStyle == PARTITION_STYLE_MBR && partition.Mbr.PartitionType == mbr_ntfs_type;
    }

    /// The drive layout of a disk, in a buffer aligned for its records.
    std::vector<LONGLONG> read_drive_layout(DWORD disk_number) {
      // LONGLONG elements give the 8-byte alignment that the layout's 64-bit offsets need; a plain
      // byte buffer would not promise it.
      std::vector<LONGLONG> buffer(drive_layout_buffer / sizeof(LONGLONG));
      handle_guard_t disk {open_device_for_query(disk_path(disk_number))};
      DWORD returned = 0;
      // A disk that did not open leaves the result false, so it raises the same code as a failed
      // query.
      const BOOL read = disk.valid() && DeviceIoControl(disk.get(), IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, buffer.data(), drive_layout_buffer, &returned, nullptr);
      check_or_throw(read != FALSE, "MBR_LAYOUT_QUERY");
      return buffer;
    }

    bool is_primary_entry(const DRIVE_LAYOUT_INFORMATION_EX &layout, const PARTITION_INFORMATION_EX &partition) {
      // An MBR layout lists the four primary slots first and logical partitions after them. With a
      // count of 8, only indexes 0 to 3 are compared, so a logical partition is never taken for a
      // primary one.
      const DWORD entries = std::min(layout.PartitionCount, mbr_primary_entries);
      for (DWORD index = 0; index < entries; ++index) {
        const auto &entry = layout.PartitionEntry[index];
        // Start and length together must match the slot. The Mbr fields of the entry are valid
        // because make_partition_id has already checked the layout's style.
        if (entry.StartingOffset.QuadPart == partition.StartingOffset.QuadPart && entry.PartitionLength.QuadPart == partition.PartitionLength.QuadPart &&
            entry.Mbr.PartitionType == mbr_ntfs_type) {
          return true;
        }
      }
      return false;
    }

    DWORD query_bus_type(DWORD disk_number) {
      handle_guard_t disk {open_device_for_query(disk_path(disk_number))};
      STORAGE_PROPERTY_QUERY query {};
      query.PropertyId = StorageDeviceProperty;
      query.QueryType = PropertyStandardQuery;
      std::vector<LONGLONG> buffer(device_descriptor_buffer / sizeof(LONGLONG));
      DWORD returned = 0;
      const BOOL read = disk.valid() && DeviceIoControl(disk.get(), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), buffer.data(), device_descriptor_buffer, &returned, nullptr);
      check_or_throw(read != FALSE, "DISK_QUERY");
      // The descriptor starts with fixed fields, BusType among them, so the variable data behind
      // them does not matter here.
      return reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR *>(buffer.data())->BusType;
    }
  }  // namespace

  bool is_scanned_letter(WCHAR letter) {
    return letter >= 'C' && letter <= 'Z' && letter != 'X';
  }

  HANDLE open_device_for_query(const wide_text_t &device_path) {
    // Zero access asks for neither reading nor writing, which is enough for these queries, and the
    // share flags let other programs keep the device open.
    return CreateFileW(device_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }

  bool query_partition(HANDLE volume, PARTITION_INFORMATION_EX &partition) {
    DWORD returned = 0;
    return DeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &partition, sizeof(partition), &returned, nullptr) != FALSE;
  }

  bool query_single_extent(HANDLE volume, VOLUME_DISK_EXTENTS &extents) {
    DWORD returned = 0;
    // The structure holds one extent, so a volume spread over several makes the call fail. Callers
    // therefore get false, not a partial list.
    return DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof(extents), &returned, nullptr) != FALSE;
  }

  bool is_partition_id(const wide_text_t &text) {
    if (is_guid_id(text)) {
      return true;
    }
    if (text.size() < mbr_id_shortest || text.size() > mbr_id_longest || text.compare(0, 4, RA_WIDE("mbr-")) != 0) {
      return false;
    }
    // In "mbr-001a2b3c-1048576" the hyphen is at index 12 and the offset starts at 13. The length
    // check above guarantees that both exist. A leading zero is refused so that one offset has one
    // spelling, and this also rules out offset 0.
    return text[mbr_id_hyphen] == '-' && all_of_set(text, 4, mbr_id_hyphen, RA_WIDE("0123456789abcdef")) && text[mbr_id_hyphen + 1] != '0' &&
           all_of_set(text, mbr_id_hyphen + 1, text.size(), RA_WIDE("0123456789"));
  }

  wide_text_t make_partition_id(const PARTITION_INFORMATION_EX &partition, DWORD disk_number) {
    if (partition.PartitionStyle == PARTITION_STYLE_GPT) {
      return guid_to_string(partition.Gpt.PartitionId);
    }
    // These checks need only the partition itself, so they come before the disk is opened for its
    // layout.
    check_or_throw(partition.PartitionStyle == PARTITION_STYLE_MBR && partition.Mbr.PartitionType == mbr_ntfs_type && partition.StartingOffset.QuadPart > 0, "MBR_NTFS_PRIMARY_REQUIRED");
    const auto buffer = read_drive_layout(disk_number);
    const auto &layout = *reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX *>(buffer.data());
    // The signature is half of the id, so a disk with signature 0 could not be told from another
    // such disk. The style check must also come before is_primary_entry, which reads MBR fields.
    check_or_throw(layout.PartitionStyle == PARTITION_STYLE_MBR && layout.Mbr.Signature != 0, "MBR_SIGNATURE_REQUIRED");
    check_or_throw(is_primary_entry(layout, partition), "MBR_PRIMARY_REQUIRED");
    char id[mbr_id_longest + 8];
    // Padding keeps the signature at 8 digits, as is_partition_id requires: signature 0x1A2B3C and
    // offset 1048576 give "mbr-001a2b3c-1048576".
    std::snprintf(id, sizeof(id), "mbr-%08x-%lld", static_cast<unsigned>(layout.Mbr.Signature), static_cast<long long>(partition.StartingOffset.QuadPart));
    return widen(id);
  }

  partition_record inspect_volume(WCHAR letter) {
    const wide_text_t device = RA_WIDE("\\\\.\\") + wide_text_t(1, letter) + RA_WIDE(":");
    handle_guard_t volume {open_device_for_query(device)};
    check_or_throw(volume.valid(), "VOLUME_OPEN");
    PARTITION_INFORMATION_EX partition {};
    check_or_throw(query_partition(volume.get(), partition), "PARTITION_QUERY");
    check_or_throw(is_data_partition(partition), "DATA_PARTITION_REQUIRED");
    VOLUME_DISK_EXTENTS extents {};
    // The disk number comes from the extent, and both the bus query and the MBR id need it, so
    // this step has to precede them.
    check_or_throw(query_single_extent(volume.get(), extents) && extents.NumberOfDiskExtents == 1, "SINGLE_EXTENT_REQUIRED");
    const DWORD disk_number = extents.Extents[0].DiskNumber;
    const DWORD bus_type = query_bus_type(disk_number);
    check_or_throw(is_accepted_bus(bus_type), "INTERNAL_DISK_REQUIRED");

    partition_record record;
    record.root = wide_text_t(1, letter) + RA_WIDE(":\\");
    record.partition_id = make_partition_id(partition, disk_number);
    record.disk_number = disk_number;
    record.length = partition.PartitionLength.QuadPart;
    record.bus_type = bus_type;
    return record;
  }

  partition_record find_partition(const wide_text_t &partition_id) {
    check_or_throw(is_partition_id(partition_id), "INVALID_PARTITION_ID");
    std::vector<partition_record> matches;
    // The scan goes on after a match so that a second volume with the same id is noticed.
    for (WCHAR letter = 'C'; letter <= 'Z'; ++letter) {
      if (!is_scanned_letter(letter)) {
        continue;
      }
      try {
        auto record = inspect_volume(letter);
        if (record.partition_id == partition_id) {
          matches.push_back(std::move(record));
        }
      } catch (const agent_error_t &) {
        // A volume that does not qualify is simply not a candidate.
      }
    }
    // No match and several matches raise the same code. A partition without a drive letter counts
    // as not found.
    check_or_throw(matches.size() == 1, "PARTITION_NOT_UNIQUE");
    return matches.front();
  }

  bool is_ntfs_volume(const wide_text_t &root) {
    constexpr DWORD file_system_name_length = 64;
    WCHAR file_system[file_system_name_length] = {};
    // The root must end in a backslash. A volume without a readable file system makes the call
    // fail, which counts as not NTFS.
    const BOOL read = GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, file_system, file_system_name_length);
    return read != FALSE && wide_text_t(file_system) == RA_WIDE("NTFS");
  }

  void require_ntfs(const wide_text_t &root) {
    check_or_throw(is_ntfs_volume(root), "NTFS_REQUIRED");
  }

}  // namespace restoreagent
