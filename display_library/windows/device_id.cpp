/**
 * @file display_library/windows/device_id.cpp
 * @brief Display device ids: the Setup API lookup of a monitor's EDID and
 *        device instance identifier, and the id made from them or from the
 *        monitor's device path.
 */
#include "display_library/windows/device_id.h"

#include "display_library/logging.h"
#include "display_library/windows/win_api_layer.h"

#include <openssl/evp.h>

#include <setupapi.h>

#include <array>
#include <cwctype>
#include <iomanip>
#include <locale>
#include <memory>
#include <sstream>

namespace display_device {
  namespace {
    /// The monitor device interface class (GUID_DEVINTERFACE_MONITOR).
    constexpr GUID monitor_interface_class {0xE6F07B5F, 0xEE97, 0x4A90, {0xB0, 0x76, 0x33, 0xF5, 0x7B, 0xF4, 0xEA, 0xA7}};

    /// The name of the device key's EDID value, spelt by unit so it reads the same with either WCHAR.
    constexpr WCHAR edid_value_name[] {'E', 'D', 'I', 'D', 0};

    LONG lastError() {
      return static_cast<LONG>(GetLastError());
    }

    /// Destroys the device information set on every way out of the lookup.
    class DeviceInfoSetGuard {
    public:
      // The layer serves only to word the error message, but it is held by reference and must
      // outlive the guard.
      DeviceInfoSetGuard(const WinApiLayerInterface &layer, HDEVINFO set):
          layer_ {layer},
          set_ {set} {
      }

      ~DeviceInfoSetGuard() {
        if (!SetupDiDestroyDeviceInfoList(set_)) {
          DD_LOG(error) << layer_.getErrorString(lastError()) << " \"SetupDiDestroyDeviceInfoList\" failed.";
        }
      }

      // A copy would destroy the same set a second time.
      DeviceInfoSetGuard(const DeviceInfoSetGuard &) = delete;
      DeviceInfoSetGuard &operator=(const DeviceInfoSetGuard &) = delete;

    private:
      const WinApiLayerInterface &layer_;
      HDEVINFO set_;
    };

    /// Equal length and equal units after upper-casing with the global locale.
    bool equalIgnoringCase(const WideString &left, const WideString &right) {
      // Besides deciding the result early, this keeps the loop, bounded by the left length, inside
      // the right string.
      if (left.size() != right.size()) {
        return false;
      }
      const std::locale locale;
      for (std::size_t index = 0; index < left.size(); ++index) {
        const auto upper_left = std::toupper(static_cast<wchar_t>(left[index]), locale);
        const auto upper_right = std::toupper(static_cast<wchar_t>(right[index]), locale);
        if (upper_left != upper_right) {
          return false;
        }
      }
      return true;
    }

    /// The device path of the interface at this index, with its device record; empty to go on with the next.
    std::optional<WideString> interfacePath(const WinApiLayerInterface &layer, HDEVINFO set, SP_DEVICE_INTERFACE_DATA &interface_data, SP_DEVINFO_DATA &device_data) {
      // The first call passes no buffer and is expected to fail while reporting the size needed,
      // so success here counts as an error.
      DWORD required_size {0};
      if (SetupDiGetDeviceInterfaceDetailW(set, &interface_data, nullptr, 0, &required_size, nullptr)) {
        DD_LOG(error) << "\"SetupDiGetDeviceInterfaceDetailW\" did not fail, what?!";
        return std::nullopt;
      }
      // A size of zero tells a genuine failure from the expected complaint about the missing
      // buffer.
      if (required_size == 0) {
        DD_LOG(error) << layer.getErrorString(lastError()) << " \"SetupDiGetDeviceInterfaceDetailW\" failed while getting size.";
        return std::nullopt;
      }

      // DWORD-aligned, zero-filled storage of the size Windows asked for.
      std::vector<DWORD> storage((required_size + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
      // The byte count is rounded up to whole DWORDs: 10 bytes take (10 + 3) / 4 = 3 elements, or
      // 12 bytes.
      auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
      // Windows expects the size of the fixed structure here, not that of the whole buffer, and
      // rejects the call otherwise.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      // This call also fills device_data, which instanceId and edidValue need to find the same
      // device.
      if (!SetupDiGetDeviceInterfaceDetailW(set, &interface_data, detail, required_size, nullptr, &device_data)) {
        DD_LOG(error) << layer.getErrorString(lastError()) << " \"SetupDiGetDeviceInterfaceDetailW\" failed.";
        return std::nullopt;
      }
      const auto *path = detail->DevicePath;
      // Units that fit behind the fixed header: with DevicePath at offset 4 and two-byte units, 24
      // bytes leave room for 10.
      const std::size_t capacity = (required_size - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
      std::size_t length = 0;
      // Stops before the terminator, since equalIgnoringCase would count a trailing null as a
      // difference in length.
      while (length < capacity && path[length] != 0) {
        ++length;
      }
      return WideString {path, length};
    }

    // Uses the same size-then-data sequence as interfacePath, but the size is in characters here,
    // not bytes. The device record must already have been filled by interfacePath.
    std::optional<WideString> instanceId(const WinApiLayerInterface &layer, HDEVINFO set, SP_DEVINFO_DATA &device_data) {
      DWORD required_size {0};
      if (SetupDiGetDeviceInstanceIdW(set, &device_data, nullptr, 0, &required_size)) {
        DD_LOG(error) << "\"SetupDiGetDeviceInstanceIdW\" did not fail, what?!";
        return std::nullopt;
      }
      if (required_size == 0) {
        DD_LOG(error) << layer.getErrorString(lastError()) << " \"SetupDiGetDeviceInstanceIdW\" failed while getting size.";
        return std::nullopt;
      }
      // The reported size includes the terminating null, which stays in the returned string and so
      // becomes part of the bytes hashed into the id. Trimming it would change existing ids.
      WideString instance_id(required_size, 0);
      if (!SetupDiGetDeviceInstanceIdW(set, &device_data, instance_id.data(), required_size, nullptr)) {
        DD_LOG(error) << layer.getErrorString(lastError()) << " \"SetupDiGetDeviceInstanceIdW\" failed.";
        return std::nullopt;
      }
      return instance_id;
    }

    std::optional<std::vector<std::byte>> edidValue(const WinApiLayerInterface &layer, HDEVINFO set, SP_DEVINFO_DATA &device_data) {
      // DIREG_DEV selects the device's hardware key, where the EDID value is kept, rather than its
      // driver key.
      HKEY key = SetupDiOpenDevRegKey(set, &device_data, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
      // Failure is signalled by INVALID_HANDLE_VALUE, so a null test would miss it.
      if (key == reinterpret_cast<HKEY>(INVALID_HANDLE_VALUE)) {
        DD_LOG(error) << layer.getErrorString(lastError()) << " \"SetupDiOpenDevRegKey\" failed.";
        return std::nullopt;
      }
      // Each return after this point has to call this itself, as nothing closes the key
      // automatically. A failed close is logged and does not alter the result.
      const auto close_key = [&layer](HKEY open_key) {
        const LSTATUS status = RegCloseKey(open_key);
        if (status != ERROR_SUCCESS) {
          DD_LOG(error) << layer.getErrorString(status) << " \"RegCloseKey\" failed.";
        }
      };

      DWORD size {0};
      // Without a data buffer, the query only reports the size of the value in bytes.
      LSTATUS status = RegQueryValueExW(key, edid_value_name, nullptr, nullptr, nullptr, &size);
      if (status != ERROR_SUCCESS) {
        DD_LOG(error) << layer.getErrorString(status) << " \"RegQueryValueExW\" failed when getting size.";
        close_key(key);
        return std::nullopt;
      }
      std::vector<std::byte> edid(size, std::byte {0});
      status = RegQueryValueExW(key, edid_value_name, nullptr, nullptr, reinterpret_cast<LPBYTE>(edid.data()), &size);
      if (status != ERROR_SUCCESS) {
        DD_LOG(error) << layer.getErrorString(status) << " \"RegQueryValueExW\" failed when getting data.";
        close_key(key);
        return std::nullopt;
      }
      close_key(key);
      return edid;
    }

    // Writes each unit low byte first, whatever the width of WCHAR: 'A' becomes 0x41, 0x00. The
    // byte order is part of what gets hashed, so changing it changes the ids.
    void appendUnits(std::vector<std::byte> &data, const WCHAR *units, std::size_t count) {
      for (std::size_t index = 0; index < count; ++index) {
        const auto unit = static_cast<std::uint16_t>(units[index]);
        data.push_back(static_cast<std::byte>(unit & 0xFFu));
        data.push_back(static_cast<std::byte>(unit >> 8u));
      }
    }

    /// The EDID followed by the stable and semi-stable parts of the instance identifier; empty when it does not split.
    std::optional<std::vector<std::byte>> edidAndInstanceData(const WinApiLayerInterface &layer, const EdidAndInstanceId &lookup) {
      const auto &id = lookup.instance_id;
      const std::size_t length = id.size();
      // Names the part that could not be found and yields no value, which makes getDeviceId fall
      // back to the device path.
      const auto fail = [&](const char *part) -> std::optional<std::vector<std::byte>> {
        DD_LOG(error) << "Failed to split off the " << part << " part from instance id string " << toUtf8(layer, id);
        return std::nullopt;
      };
      // Three ampersands are needed. In "A\B\5&12ab&0&UID7" they sit at 5, 10 and 12: the text
      // before the second is the stable part, the text from the third on is the semi-stable part,
      // and "&0" between them is dropped.
      const auto first = id.find(WCHAR {'&'});
      if (first == WideString::npos || first + 1 >= length) {
        return fail("stable");
      }
      const auto second = id.find(WCHAR {'&'}, first + 1);
      if (second == WideString::npos) {
        return fail("stable");
      }
      if (second + 1 >= length) {
        return fail("semi-stable");
      }
      const auto third = id.find(WCHAR {'&'}, second + 1);
      if (third == WideString::npos) {
        return fail("semi-stable");
      }

      std::vector<std::byte> data = lookup.edid;
      // The first append stops short of the second ampersand, while the next one starts with the
      // third, so the example adds "A\B\5&12ab" and then "&UID7".
      appendUnits(data, id.data(), second);
      appendUnits(data, id.data() + third, length - third);
      return data;
    }

    std::string hexDump(const std::vector<std::byte> &data) {
      std::ostringstream text;
      text << "[";
      for (std::size_t index = 0; index < data.size(); ++index) {
        // The width applies to one output only and is set again for each byte. Converting to
        // unsigned prints numbers rather than characters: bytes 10 and 255 give "[0x0A 0xFF]".
        text << (index == 0 ? "" : " ") << "0x" << std::uppercase << std::hex << std::setw(2) << std::setfill('0') << std::to_integer<unsigned>(data[index]);
      }
      text << "]";
      return text.str();
    }
  }  // namespace

  namespace detail {
    // Builds a name-based UUID (version 5), so equal data gives an equal id on each run. The
    // prefix, hash and bit changes together define the ids; altering one of them would orphan ids
    // stored earlier.
    std::string makeDeviceIdFromData(const std::vector<std::byte> &data) {
      std::vector<unsigned char> name(16, 0);  // the nil namespace
      for (const auto value : data) {
        name.push_back(std::to_integer<unsigned char>(value));
      }
      std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
      unsigned int digest_size {0};
      // SHA-1 yields 20 bytes, of which the first 16 are used; on failure the id is an empty
      // string.
      if (EVP_Digest(name.data(), name.size(), digest.data(), &digest_size, EVP_sha1(), nullptr) != 1 || digest_size < 16) {
        DD_LOG(error) << "Failed to compute SHA-1 for the device id!";
        return {};
      }
      // The upper half of this byte carries the UUID version: 0xA7 becomes 0x57.
      digest[6] = static_cast<unsigned char>((digest[6] & 0x0Fu) | 0x50u);
      // The top two bits carry the UUID variant: 0x12 becomes 0x92, and 0xFF becomes 0xBF.
      digest[8] = static_cast<unsigned char>((digest[8] & 0x3Fu) | 0x80u);

      constexpr const char *alphabet {"0123456789abcdef"};
      std::string id {"{"};
      for (std::size_t index = 0; index < 16; ++index) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 38 characters with
        // the braces.
        if (index == 4 || index == 6 || index == 8 || index == 10) {
          id.push_back('-');
        }
        id.push_back(alphabet[digest[index] >> 4u]);
        id.push_back(alphabet[digest[index] & 0x0Fu]);
      }
      id.push_back('}');
      return id;
    }
  }  // namespace detail

  // Walks the monitor interfaces until one has the given device path, then reads both values from
  // that device's record. The result holds both or there is none, so callers never see a
  // half-filled lookup.
  std::optional<EdidAndInstanceId> getDeviceInstanceIdAndEdid(const WinApiLayerInterface &layer, const WideString &device_path) {
    // Without DIGCF_PRESENT the set can also list monitors that are not connected now; the path
    // comparison picks the right one.
    HDEVINFO set = SetupDiGetClassDevsW(&monitor_interface_class, nullptr, nullptr, DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE || set == nullptr) {
      return std::nullopt;
    }
    // Placed after the handle check, so that only a valid set is destroyed.
    const DeviceInfoSetGuard set_guard {layer, set};

    for (DWORD index = 0;; ++index) {
      SP_DEVICE_INTERFACE_DATA interface_data {};
      // The Setup API requires the size member to be set before the call.
      interface_data.cbSize = sizeof(interface_data);
      if (!SetupDiEnumDeviceInterfaces(set, nullptr, &monitor_interface_class, index, &interface_data)) {
        const LONG error = lastError();
        if (error == ERROR_NO_MORE_ITEMS) {
          return std::nullopt;
        }
        DD_LOG(warning) << layer.getErrorString(error) << " \"SetupDiEnumDeviceInterfaces\" failed.";
        continue;
      }

      SP_DEVINFO_DATA device_data {};
      device_data.cbSize = sizeof(device_data);
      const auto path = interfacePath(layer, set, interface_data, device_data);
      // An interface whose path cannot be read is skipped, so one bad entry does not hide the
      // wanted monitor.
      if (!path || path->empty() || !equalIgnoringCase(*path, device_path)) {
        continue;
      }

      auto instance_id = instanceId(layer, set, device_data);
      // Once the path has matched, a failure ends the search, as this was the device asked for.
      if (!instance_id) {
        return std::nullopt;
      }
      auto edid = edidValue(layer, set, device_data);
      // An empty EDID value counts as missing, which sends getDeviceId to the path instead of
      // hashing the instance id alone.
      if (!edid || edid->empty()) {
        return std::nullopt;
      }
      return EdidAndInstanceId {std::move(*edid), std::move(*instance_id)};
    }
  }

  std::vector<std::byte> WinApiLayer::getEdid(const DISPLAYCONFIG_PATH_INFO &path) const {
    const auto device_path = getTargetDeviceName(*this, path.targetInfo.adapterId, path.targetInfo.id);
    if (device_path.empty()) {
      return {};
    }
    auto lookup = getDeviceInstanceIdAndEdid(*this, device_path);
    return lookup ? std::move(lookup->edid) : std::vector<std::byte> {};
  }

  // Prefers EDID plus instance data and otherwise hashes the device path. The result is empty only
  // when the path is unavailable or hashing fails.
  std::string WinApiLayer::getDeviceId(const DISPLAYCONFIG_PATH_INFO &path) const {
    const auto device_path = getTargetDeviceName(*this, path.targetInfo.adapterId, path.targetInfo.id);
    if (device_path.empty()) {
      return {};
    }

    // Stays without a value both when the lookup fails and when the instance id does not split, so
    // one test below covers both.
    std::optional<std::vector<std::byte>> data;
    if (const auto lookup = getDeviceInstanceIdAndEdid(*this, device_path)) {
      data = edidAndInstanceData(*this, *lookup);
      if (data) {
        DD_LOG(verbose) << "Creating device id from EDID + instance ID: " << hexDump(*data);
      }
    }
    if (!data) {
      DD_LOG(verbose) << "Creating device id from path " << toUtf8(*this, device_path);
      data.emplace();
      // An id made this way depends on the path alone and changes whenever the path does.
      appendUnits(*data, device_path.data(), device_path.size());
    }

    auto id = detail::makeDeviceIdFromData(*data);
    DD_LOG(verbose) << "Created device id: " << toUtf8(*this, device_path) << " -> " << id;
    return id;
  }
}  // namespace display_device
