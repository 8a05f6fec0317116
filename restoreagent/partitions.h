/**
 * @file restoreagent/partitions.h
 * @brief Partition ids that survive drive-letter changes and reformatting,
 *        volume inspection and the lookup of a partition by its id.
 */
#pragma once

#include <windows.h>
#include <winioctl.h>

#include "restoreagent/wide_text.h"

namespace restoreagent {

  /// A partition the agent works on, found through its drive letter.
  struct partition_record {
    wide_text_t root;  ///< drive letter and ":\"
    wide_text_t partition_id;
    DWORD disk_number = 0;
    LONGLONG length = 0;  ///< bytes
    DWORD bus_type = 0;  ///< STORAGE_BUS_TYPE of its disk
  };

  /// True for a GUID id, or "mbr-" + 8 lower-case hexadecimal digits + "-"
  /// + a decimal offset without leading zeros (14 to 32 characters).
  bool is_partition_id(const wide_text_t &text);

  /// The id of a volume's partition on `disk_number`: its GPT unique id, or
  /// the MBR form for a primary NTFS partition of a signed MBR disk. Raises
  /// MBR_NTFS_PRIMARY_REQUIRED, MBR_LAYOUT_QUERY, MBR_SIGNATURE_REQUIRED or
  /// MBR_PRIMARY_REQUIRED.
  wide_text_t make_partition_id(const PARTITION_INFORMATION_EX &partition, DWORD disk_number);

  /// The record of the volume at `letter`; raises when it is not a data
  /// partition in one extent of an internal disk.
  partition_record inspect_volume(WCHAR letter);

  /// The record of the single volume C: to Z: (not X:) with the id; volumes
  /// that fail inspection are skipped. Raises INVALID_PARTITION_ID or
  /// PARTITION_NOT_UNIQUE.
  partition_record find_partition(const wide_text_t &partition_id);

  /// Whether GetVolumeInformationW names the file system at `root` (a
  /// drive root or a volume GUID path) "NTFS".
  bool is_ntfs_volume(const wide_text_t &root);

  /// Raises NTFS_REQUIRED unless the volume at `root` is NTFS.
  void require_ntfs(const wide_text_t &root);

  /// Whether the drive letter is one the agent scans: C to Z except X.
  bool is_scanned_letter(WCHAR letter);

  /// Opens a volume or disk device for queries only; the handle or
  /// INVALID_HANDLE_VALUE.
  HANDLE open_device_for_query(const wide_text_t &device_path);

  /// IOCTL_DISK_GET_PARTITION_INFO_EX on an open volume.
  bool query_partition(HANDLE volume, PARTITION_INFORMATION_EX &partition);

  /// IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS with room for one extent.
  bool query_single_extent(HANDLE volume, VOLUME_DISK_EXTENTS &extents);

}  // namespace restoreagent
