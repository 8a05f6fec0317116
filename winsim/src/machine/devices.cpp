/**
 * @file winsim/src/machine/devices.cpp
 * @brief Volume and disk devices of the machine model and the storage
 *        requests DeviceIoControl answers on them.
 */
#include "machine/devices.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <errhandlingapi.h>
#include <handleapi.h>
#include <ioapiset.h>
#include <winerror.h>
#include <winioctl.h>

#include "core/failures.h"
#include "core/handles.h"
#include "machine/guid_text.h"
#include "machine/model.h"
#include "strings/utf.h"

namespace winsim::machine {
  namespace {
    /// An opened volume (by guid) or disk (by number).
    struct device_object_t: core::kernel_object_t {
      // Tells which of the two keys below applies. The handle stores only a key, not a copy of the
      // volume or disk, so each request looks the model up again and fails if the entry has gone.
      bool is_disk = false;
      std::string volume_guid;
      std::uint32_t disk_number = 0;
    };

    constexpr std::u16string_view device_prefix = u"\\\\.\\";
    constexpr std::u16string_view physical_drive = u"PhysicalDrive";

    // Open failures report INVALID_HANDLE_VALUE rather than null, as CreateFileW does, with the
    // reason in the last error.
    HANDLE fail_open(DWORD error) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }

    HANDLE open_object(std::shared_ptr<device_object_t> device) {
      SetLastError(ERROR_SUCCESS);
      return core::open_handle(std::move(device));
    }

    // Takes the lookup's result directly, so both callers in open_device share the not-found
    // handling for a missing volume.
    HANDLE open_volume(const std::optional<volume_t> &volume) {
      if (!volume) {
        return fail_open(ERROR_FILE_NOT_FOUND);
      }
      auto device = std::make_shared<device_object_t>();
      device->volume_guid = volume->guid;
      return open_object(device);
    }

    HANDLE open_disk(std::u16string_view number_text) {
      // Nine digits at most keep the value at or below 999999999, so the 32-bit accumulation below
      // cannot overflow. An empty number is refused here too, since all_of is true for an empty
      // range.
      if (number_text.empty() || number_text.size() > 9 ||
          !std::all_of(number_text.begin(), number_text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
        return fail_open(ERROR_FILE_NOT_FOUND);
      }
      std::uint32_t number = 0;
      for (auto digit : number_text) {
        number = number * 10 + static_cast<std::uint32_t>(digit - u'0');
      }
      if (!disk_by_number(number)) {
        return fail_open(ERROR_FILE_NOT_FOUND);
      }
      auto device = std::make_shared<device_object_t>();
      device->is_disk = true;
      device->disk_number = number;
      return open_object(device);
    }

    // Text that does not parse, including an empty string, becomes the all-zero GUID instead of an
    // error.
    GUID guid_from_text(const std::string &text) {
      return parse_guid(strings::to_utf16(text)).value_or(GUID {});
    }

    PARTITION_INFORMATION_EX partition_information(const volume_t &volume, const disk_t &disk, DWORD number) {
      PARTITION_INFORMATION_EX information {};
      information.PartitionStyle = disk.gpt ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
      information.StartingOffset.QuadPart = volume.offset;
      information.PartitionLength.QuadPart = volume.length;
      information.PartitionNumber = number;
      // Gpt and Mbr share storage in a union, so only the half that matches the partition style
      // may be filled in.
      if (disk.gpt) {
        information.Gpt.PartitionType = guid_from_text(volume.partition_type);
        information.Gpt.PartitionId = guid_from_text(volume.partition_id);
      } else {
        information.Mbr.PartitionType = volume.mbr_type;
        information.Mbr.BootIndicator = volume.boot_indicator;
        information.Mbr.RecognizedPartition = TRUE;
      }
      return information;
    }

    /// The disk a volume lies on; a volume on a disk the model lacks is on an empty GPT disk.
    disk_t disk_of(const volume_t &volume) {
      return disk_by_number(volume.disk).value_or(disk_t {volume.disk});
    }

    /// The volumes of a disk in layout order: primary ones first, then an
    /// extended entry and the logical ones after the four primary slots.
    std::vector<PARTITION_INFORMATION_EX> layout_entries(const disk_t &disk) {
      // Numbers run from 1 in the order volumes() lists the disk's volumes, whether primary or
      // logical. On an MBR disk with three primary volumes followed by one logical, an extended
      // entry takes index 3 and the logical volume lands at index 4, giving five entries. The
      // logical flag is ignored on GPT disks.
      std::vector<PARTITION_INFORMATION_EX> primary;
      std::vector<PARTITION_INFORMATION_EX> logical;
      DWORD number = 1;
      for (const auto &volume : volumes()) {
        if (volume.disk != disk.number) {
          continue;
        }
        auto entry = partition_information(volume, disk, number++);
        (volume.logical && !disk.gpt ? logical : primary).push_back(entry);
      }
      if (logical.empty()) {
        return primary;
      }
      PARTITION_INFORMATION_EX extended {};
      extended.PartitionStyle = PARTITION_STYLE_MBR;
      extended.Mbr.PartitionType = 5;
      while (primary.size() < 4) {
        primary.push_back(extended);
      }
      primary.insert(primary.end(), logical.begin(), logical.end());
      return primary;
    }

    // Common success path of the requests: the byte count is optional, and the last error is
    // cleared so an older failure does not linger.
    BOOL finish(DWORD bytes, LPDWORD bytes_returned) {
      if (bytes_returned) {
        *bytes_returned = bytes;
      }
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }

    BOOL partition_info(const device_object_t &device, LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
      auto volume = volume_by_guid(device.volume_guid);
      // Refuses disk handles as well as volumes that have left the model since the handle was
      // opened.
      if (device.is_disk || !volume) {
        return fail(ERROR_INVALID_FUNCTION);
      }
      if (!out || out_size < sizeof(PARTITION_INFORMATION_EX)) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      // Built in a local and copied out, so the caller's buffer need not be aligned for the
      // structure.
      const auto information = partition_information(*volume, disk_of(*volume), 1);
      std::memcpy(out, &information, sizeof(information));
      return finish(sizeof(information), bytes_returned);
    }

    BOOL disk_extents(const device_object_t &device, LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
      auto volume = volume_by_guid(device.volume_guid);
      if (device.is_disk || !volume) {
        return fail(ERROR_INVALID_FUNCTION);
      }
      if (!out || out_size < sizeof(VOLUME_DISK_EXTENTS)) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      VOLUME_DISK_EXTENTS extents {};
      extents.NumberOfDiskExtents = volume->extents;
      extents.Extents[0].DiskNumber = volume->disk;
      extents.Extents[0].StartingOffset.QuadPart = volume->offset;
      extents.Extents[0].ExtentLength.QuadPart = volume->length;
      // Copied before the size check below on purpose: a caller whose buffer holds only one extent
      // still learns NumberOfDiskExtents and can retry with more room.
      std::memcpy(out, &extents, sizeof(extents));
      // The structure already contains one extent, so only the further ones are added: three
      // extents need its size plus two DISK_EXTENT. A buffer with room for one then gets
      // ERROR_MORE_DATA, and the returned byte count stays at the zero DeviceIoControl stored.
      const DWORD needed = sizeof(VOLUME_DISK_EXTENTS) + (volume->extents > 1 ? (volume->extents - 1) * sizeof(DISK_EXTENT) : 0);
      if (needed > out_size) {
        return fail(ERROR_MORE_DATA);
      }
      return finish(sizeof(extents), bytes_returned);
    }

    BOOL device_descriptor(const device_object_t &device, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
      auto disk = disk_by_number(device.disk_number);
      // The is_disk test is essential: a volume handle keeps disk_number at 0, so the lookup alone
      // could find disk 0 and answer for it.
      if (!device.is_disk || !disk) {
        return fail(ERROR_INVALID_FUNCTION);
      }
      if (!in || in_size < sizeof(STORAGE_PROPERTY_QUERY)) {
        return fail(ERROR_INVALID_PARAMETER);
      }
      STORAGE_PROPERTY_QUERY query {};
      std::memcpy(&query, in, sizeof(query));
      // Only the standard query for the device property is answered; other properties and query
      // types are reported as unsupported.
      if (query.PropertyId != StorageDeviceProperty || query.QueryType != PropertyStandardQuery) {
        return fail(ERROR_NOT_SUPPORTED);
      }
      if (!out || out_size < sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      STORAGE_DEVICE_DESCRIPTOR descriptor {};
      descriptor.Version = sizeof(descriptor);
      // Size equals the fixed structure because no strings follow it. The string offsets stay zero
      // from the initialisation, which marks them as absent.
      descriptor.Size = sizeof(descriptor);
      descriptor.BusType = static_cast<STORAGE_BUS_TYPE>(disk->bus_type);
      std::memcpy(out, &descriptor, sizeof(descriptor));
      return finish(sizeof(descriptor), bytes_returned);
    }

    BOOL drive_layout(const device_object_t &device, LPVOID out, DWORD out_size, LPDWORD bytes_returned) {
      auto disk = disk_by_number(device.disk_number);
      if (!device.is_disk || !disk) {
        return fail(ERROR_INVALID_FUNCTION);
      }
      const auto entries = layout_entries(*disk);
      const auto header = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
      // A disk without partitions still needs room for one entry, which is then left zeroed while
      // PartitionCount is 0. The same figure is used for the size check, the memset and the
      // returned byte count, so they must stay in step.
      const auto needed = header + std::max<std::size_t>(entries.size(), 1) * sizeof(PARTITION_INFORMATION_EX);
      if (!out || out_size < needed) {
        return fail(ERROR_INSUFFICIENT_BUFFER);
      }
      std::memset(out, 0, needed);
      auto *layout = static_cast<DRIVE_LAYOUT_INFORMATION_EX *>(out);
      layout->PartitionStyle = disk->gpt ? PARTITION_STYLE_GPT : PARTITION_STYLE_MBR;
      layout->PartitionCount = static_cast<DWORD>(entries.size());
      // Only MBR disks have a signature to report; for GPT this part of the header stays zero from
      // the memset.
      if (!disk->gpt) {
        layout->Mbr.Signature = disk->signature;
      }
      // Entries are copied through a byte pointer because PartitionEntry is declared with a single
      // element while more can follow it.
      auto *bytes = static_cast<BYTE *>(out) + header;
      for (const auto &entry : entries) {
        std::memcpy(bytes, &entry, sizeof(entry));
        bytes += sizeof(entry);
      }
      return finish(static_cast<DWORD>(needed), bytes_returned);
    }

    // These strings are the keys under which take_failure looks for a planned failure, so changing
    // one breaks every setup that uses it. Codes not listed share the plain "DeviceIoControl" key.
    const char *request_name(DWORD code) {
      switch (code) {
        case IOCTL_DISK_GET_PARTITION_INFO_EX:
          return "DeviceIoControl(IOCTL_DISK_GET_PARTITION_INFO_EX)";
        case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
          return "DeviceIoControl(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS)";
        case IOCTL_STORAGE_QUERY_PROPERTY:
          return "DeviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY)";
        case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
          return "DeviceIoControl(IOCTL_DISK_GET_DRIVE_LAYOUT_EX)";
        default:
          return "DeviceIoControl";
      }
    }
  }  // namespace

  std::optional<HANDLE> open_device(LPCWSTR path) {
    if (!path) {
      return std::nullopt;
    }
    const std::u16string_view text {path};
    // The path must end right after the GUID: "\\?\Volume" is 10 characters and a braced GUID 38,
    // so 48 is accepted, while 49 with a trailing backslash returns empty and leaves the path to
    // the caller.
    if (auto guid = guid_of_volume_path(text); !guid.empty()) {
      // "\\?\Volume{guid}\" with the backslash is the volume's root folder.
      if (text.size() != std::u16string_view(u"\\\\?\\Volume").size() + guid.size()) {
        return std::nullopt;
      }
      return open_volume(volume_by_guid(guid));
    }
    if (!text.starts_with(device_prefix)) {
      return std::nullopt;
    }
    const auto name = text.substr(device_prefix.size());
    if (name.starts_with(physical_drive)) {
      return open_disk(name.substr(physical_drive.size()));
    }
    // Matches a drive such as "\\.\C:", where exactly "C:" remains after the prefix; anything
    // longer is not a volume device.
    if (name.size() == 2 && name[1] == u':') {
      return open_volume(volume_of_root(name));
    }
    // A path with the device prefix is claimed even when its name is unknown, so the caller gets a
    // failed open rather than the empty result that means "not a device path".
    return fail_open(ERROR_FILE_NOT_FOUND);
  }

}  // namespace winsim::machine

// Checks run in a fixed order: planned failure, handle, overlapped, then the request itself. A
// planned failure is therefore consumed and reported even when the handle is invalid. The byte
// count is zeroed before any of them, so failed requests leave it at 0. Overlapped calls are
// refused because each request completes before returning.
extern "C" BOOL WINAPI DeviceIoControl(
  HANDLE hDevice,
  DWORD dwIoControlCode,
  LPVOID lpInBuffer,
  DWORD nInBufferSize,
  LPVOID lpOutBuffer,
  DWORD nOutBufferSize,
  LPDWORD lpBytesReturned,
  LPOVERLAPPED lpOverlapped
) {
  using namespace winsim::machine;
  if (lpBytesReturned) {
    *lpBytesReturned = 0;
  }
  if (auto error = winsim::core::take_failure(request_name(dwIoControlCode))) {
    return fail(error);
  }
  auto device = winsim::core::find_handle_as<device_object_t>(hDevice);
  if (!device) {
    return fail(ERROR_INVALID_HANDLE);
  }
  if (lpOverlapped) {
    return fail(ERROR_INVALID_PARAMETER);
  }
  switch (dwIoControlCode) {
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
      return partition_info(*device, lpOutBuffer, nOutBufferSize, lpBytesReturned);
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
      return disk_extents(*device, lpOutBuffer, nOutBufferSize, lpBytesReturned);
    case IOCTL_STORAGE_QUERY_PROPERTY:
      return device_descriptor(*device, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesReturned);
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
      return drive_layout(*device, lpOutBuffer, nOutBufferSize, lpBytesReturned);
    default:
      return fail(ERROR_INVALID_FUNCTION);
  }
}
