/**
 * @file display_library/windows/win_api_layer.cpp
 * @brief The Windows display API layer: error texts, queries with their
 *        verbose dump, names, HDR states, the Windows version test and the
 *        display scale.
 */
#include "display_library/windows/win_api_layer.h"

#include "display_library/logging.h"

#include <cmath>
#include <cstring>
#include <iomanip>
#include <sstream>

namespace display_device {
  namespace {
    /// Rounds of the query that may find the displays changed since the size step.
    constexpr int max_query_rounds {64};

    // Both query kinds ask for virtual-mode aware paths, which makes Windows pack two 16-bit
    // indexes into each modeInfoIdx. pathToString splits the field on that basis, so dropping the
    // flag would make its output meaningless.
    constexpr UINT32 active_query_flags {QDC_ONLY_ACTIVE_PATHS | QDC_VIRTUAL_MODE_AWARE};
    constexpr UINT32 all_query_flags {QDC_ALL_PATHS | QDC_VIRTUAL_MODE_AWARE};

    // Yields a string literal, so nothing has to be freed, or nullptr for a code not listed;
    // getErrorString then prints the number instead.
    const char *errorName(LONG error_code) {
      switch (error_code) {
        case ERROR_SUCCESS:
          return "ERROR_SUCCESS";
        case ERROR_ACCESS_DENIED:
          return "ERROR_ACCESS_DENIED";
        case ERROR_GEN_FAILURE:
          return "ERROR_GEN_FAILURE";
        case ERROR_NOT_SUPPORTED:
          return "ERROR_NOT_SUPPORTED";
        case ERROR_INVALID_PARAMETER:
          return "ERROR_INVALID_PARAMETER";
        case ERROR_INSUFFICIENT_BUFFER:
          return "ERROR_INSUFFICIENT_BUFFER";
        default:
          return nullptr;
      }
    }

    /// The system's text for the code without its final line break (and the full stop before it).
    std::string systemText(LONG error_code) {
      // With FORMAT_MESSAGE_ALLOCATE_BUFFER Windows allocates the text itself and stores its
      // address here, which is why the address of the pointer is passed, cast to LPSTR.
      // FORMAT_MESSAGE_IGNORE_INSERTS is needed because no arguments are supplied for placeholders
      // such as %1.
      LPSTR buffer {nullptr};
      const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr,
        static_cast<DWORD>(error_code),
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<LPSTR>(&buffer),
        0,
        nullptr
      );
      if (length == 0 || !buffer) {
        return "Unknown error code";
      }
      // The text has to be copied before LocalFree releases the system's buffer.
      std::string text {buffer, length};
      LocalFree(buffer);
      // "Access is denied.\r\n" becomes "Access is denied". A full stop is removed only after a
      // line break was, so a text without one is returned unchanged.
      if (text.size() >= 2 && text.ends_with("\r\n")) {
        text.resize(text.size() - 2);
        if (text.ends_with('.')) {
          text.pop_back();
        }
      }
      return text;
    }

    // Pads to eight upper-case digits without a prefix, so 26 gives "0000001A"; callers write the
    // "0x" themselves. std::setw applies to the next insertion only and must therefore stay
    // directly before a single output.
    std::string hex8(UINT32 value) {
      std::ostringstream text;
      text << std::uppercase << std::hex << std::setw(8) << std::setfill('0') << value;
      return text.str();
    }

    std::string adapterText(const LUID &adapter) {
      std::ostringstream text;
      text << "[" << adapter.HighPart << ", " << adapter.LowPart << "]";
      return text.str();
    }

    // infoType tells which member of the mode's union is valid, so it is tested before any member
    // is read.
    std::string modeToString(const DISPLAYCONFIG_MODE_INFO &mode) {
      std::ostringstream text;
      if (mode.infoType == DISPLAYCONFIG_MODE_INFO_TYPE_SOURCE) {
        const auto &source = mode.sourceMode;
        text << "width: " << source.width << "\n"
             << "height: " << source.height << "\n"
             << "pixelFormat: " << static_cast<UINT32>(source.pixelFormat) << "\n"
             << "position: [" << source.position.x << ", " << source.position.y << "]";
      } else if (mode.infoType == DISPLAYCONFIG_MODE_INFO_TYPE_TARGET) {
        const auto &signal = mode.targetMode.targetVideoSignalInfo;
        text << "pixelRate: " << signal.pixelRate << "\n"
             << "hSyncFreq: " << signal.hSyncFreq.Numerator << "/" << signal.hSyncFreq.Denominator << "\n"
             << "vSyncFreq: " << signal.vSyncFreq.Numerator << "/" << signal.vSyncFreq.Denominator << "\n"
             << "activeSize: [" << signal.activeSize.cx << ", " << signal.activeSize.cy << "]\n"
             << "totalSize: [" << signal.totalSize.cx << ", " << signal.totalSize.cy << "]\n"
             << "videoStandard: " << signal.videoStandard << "\n"
             << "scanLineOrdering: " << static_cast<UINT32>(signal.scanLineOrdering);
      } else if (mode.infoType == DISPLAYCONFIG_MODE_INFO_TYPE_DESKTOP_IMAGE) {
        text << "NOT SUPPORTED BY COMPILER YET...";
      } else {
        text << "NOT IMPLEMENTED YET...";
      }
      return text.str();
    }

    // Starts and ends with a line break, which is why pathToString and modeToString finish without
    // one.
    std::string separator(std::size_t index) {
      return "\n----------------------------------------[index: " + std::to_string(index) + "]\n";
    }

    // The printed index is the position in the vector, so a sourceModeInfoIdx of 1 in a path's
    // text refers to the mode printed under "[index: 1]".
    std::string queryDump(QueryType type, const PathAndModeData &data) {
      std::ostringstream text;
      text << "Result of " << (type == QueryType::Active ? "ACTIVE" : "ALL") << " display config query:\n";
      text << "\nGot " << data.paths.size() << " path(s):";
      for (std::size_t index = 0; index < data.paths.size(); ++index) {
        text << separator(index) << pathToString(data.paths[index]);
      }
      if (!data.paths.empty()) {
        text << "\n\n";
      }
      text << "Got " << data.modes.size() << " mode(s):";
      for (std::size_t index = 0; index < data.modes.size(); ++index) {
        text << separator(index) << modeToString(data.modes[index]);
      }
      text << "\n";
      return text.str();
    }

    /// The text of a fixed array of UTF-16 units up to its first null unit.
    template <std::size_t size>
    WideString untilNull(const WCHAR (&units)[size]) {
      std::size_t length = 0;
      // The bound is tested before the unit is read, so an array filled to its end without a null
      // unit yields all its units and nothing past it is touched.
      while (length < size && units[length] != 0) {
        ++length;
      }
      return WideString {units, length};
    }

    // Builds a request for the DisplayConfig device info calls. The caller must pair the type with
    // the matching packet structure and pass a source id for source requests or a target id for
    // target requests, together with that side's adapter.
    template <class Packet>
    Packet makePacket(DISPLAYCONFIG_DEVICE_INFO_TYPE type, const LUID &adapter_id, UINT32 id) {
      Packet packet;
      // Clears the reserved bits and the output fields too, so a set request carries no stray bits
      // next to the one its caller fills in.
      std::memset(&packet, 0, sizeof(packet));
      packet.header.type = type;
      // The size is that of the whole packet, not of the header, because Windows receives only a
      // header pointer and learns from this how much memory follows.
      packet.header.size = sizeof(packet);
      packet.header.adapterId = adapter_id;
      packet.header.id = id;
      return packet;
    }

    // Serves both getFriendlyName and getTargetDeviceName, since one packet carries the friendly
    // name and the device path. The layer is used only to word the error.
    std::optional<DISPLAYCONFIG_TARGET_DEVICE_NAME> queryTargetName(const WinApiLayerInterface &layer, const LUID &adapter_id, UINT32 target_id) {
      auto packet = makePacket<DISPLAYCONFIG_TARGET_DEVICE_NAME>(DISPLAYCONFIG_DEVICE_INFO_GET_TARGET_NAME, adapter_id, target_id);
      const LONG result = DisplayConfigGetDeviceInfo(&packet.header);
      if (result != ERROR_SUCCESS) {
        DD_LOG(error) << layer.getErrorString(result) << " failed to get target device name!";
        return std::nullopt;
      }
      return packet;
    }

    // Carries the request into matchMonitorWidth and the answer back: display_name is the name to
    // look for, and width stays empty unless a monitor with that name was found.
    struct EnumData {
      std::string display_name;
      std::optional<std::int32_t> width;
    };

    // Called once per monitor by EnumDisplayMonitors; TRUE goes on to the next monitor and FALSE
    // ends the enumeration. A monitor that cannot be read is skipped, so it does not hide a later
    // match.
    BOOL CALLBACK matchMonitorWidth(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
      auto *enum_data = reinterpret_cast<EnumData *>(data);
      if (!enum_data) {
        DD_LOG(error) << "EnumData is a nullptr!";
        return FALSE;
      }
      MONITORINFOEXA info;
      std::memset(&info, 0, sizeof(info));
      // The size of the extended structure is what asks GetMonitorInfoA to fill szDevice as well;
      // with the size of plain MONITORINFO there would be no name to compare.
      info.cbSize = sizeof(info);
      if (!GetMonitorInfoA(monitor, reinterpret_cast<LPMONITORINFO>(&info))) {
        return TRUE;
      }
      // Compares the characters exactly, including their case.
      if (enum_data->display_name != info.szDevice) {
        return TRUE;
      }
      // The right edge is exclusive and coordinates may be negative: a monitor from -1920 to 0
      // gives 0 - (-1920) = 1920.
      enum_data->width = info.rcMonitor.right - info.rcMonitor.left;
      return FALSE;
    }
  }  // namespace

  // Code 5 starts with "[code: ERROR_ACCESS_DENIED, message: ", while an unlisted code such as 2
  // starts with "[code: 2, message: ".
  std::string WinApiLayer::getErrorString(LONG error_code) const {
    std::ostringstream text;
    text << "[code: ";
    if (const char *name = errorName(error_code)) {
      text << name;
    } else {
      text << error_code;
    }
    text << ", message: " << systemText(error_code) << "]";
    return text.str();
  }

  std::optional<PathAndModeData> WinApiLayer::queryDisplayConfig(QueryType type) const {
    const UINT32 flags = type == QueryType::Active ? active_query_flags : all_query_flags;
    PathAndModeData data;
    // This starting value only lets the loop begin; afterwards it means that the displays changed
    // between the size call and the query, and that both must be repeated.
    LONG result = ERROR_INSUFFICIENT_BUFFER;
    // Sizes are asked for anew in each round because the old ones proved too small. If the last
    // round still reports a short buffer, the loop ends with that code and the check below treats
    // it as a failure.
    for (int round = 0; round < max_query_rounds && result == ERROR_INSUFFICIENT_BUFFER; ++round) {
      UINT32 path_count {0};
      UINT32 mode_count {0};
      // The flags must equal those of the query below, as the counts hold only for the same
      // selection of paths.
      result = GetDisplayConfigBufferSizes(flags, &path_count, &mode_count);
      if (result != ERROR_SUCCESS) {
        DD_LOG(error) << getErrorString(result) << " failed to get display paths and modes!";
        return std::nullopt;
      }
      // assign replaces whatever an earlier round left behind, so no stale entry survives a retry.
      data.paths.assign(path_count, DISPLAYCONFIG_PATH_INFO {});
      data.modes.assign(mode_count, DISPLAYCONFIG_MODE_INFO {});
      result = QueryDisplayConfig(flags, &path_count, data.paths.data(), &mode_count, data.modes.data(), nullptr);
      // The counts are in-out: they go in as capacities and come back as the number of entries
      // written. With room for 4 paths and 2 written, the vector shrinks to 2, so no blank entries
      // reach the caller.
      data.paths.resize(path_count);
      data.modes.resize(mode_count);
    }
    if (result != ERROR_SUCCESS) {
      DD_LOG(error) << getErrorString(result) << " failed to query display paths and modes!";
      return std::nullopt;
    }
    DD_LOG(verbose) << queryDump(type, data);
    return data;
  }

  std::string WinApiLayer::getMonitorDevicePath(const DISPLAYCONFIG_PATH_INFO &path) const {
    return toUtf8(*this, getTargetDeviceName(*this, path.targetInfo.adapterId, path.targetInfo.id));
  }

  std::string WinApiLayer::getFriendlyName(const DISPLAYCONFIG_PATH_INFO &path) const {
    const auto name = queryTargetName(*this, path.targetInfo.adapterId, path.targetInfo.id);
    // Both cases return an empty name, but only a failed query has been logged; a name that did
    // not come from the EDID is dropped silently.
    if (!name || !name->flags.friendlyNameFromEdid) {
      return {};
    }
    return toUtf8(*this, untilNull(name->monitorFriendlyDeviceName));
  }

  std::string WinApiLayer::getDisplayName(const DISPLAYCONFIG_PATH_INFO &path) const {
    // Asks with the source's adapter and id, unlike the other name queries, because the GDI name
    // belongs to the source side of a path.
    auto packet = makePacket<DISPLAYCONFIG_SOURCE_DEVICE_NAME>(DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME, path.sourceInfo.adapterId, path.sourceInfo.id);
    const LONG result = DisplayConfigGetDeviceInfo(&packet.header);
    if (result != ERROR_SUCCESS) {
      DD_LOG(error) << getErrorString(result) << " failed to get display name!";
      return {};
    }
    return toUtf8(*this, untilNull(packet.viewGdiDeviceName));
  }

  // The lists are taken by value because SetDisplayConfig wants non-const pointers; the caller's
  // own vectors stay unchanged. An empty list is passed as a null pointer with a count of 0. The
  // raw result code is returned for the caller to judge.
  LONG WinApiLayer::setDisplayConfig(std::vector<DISPLAYCONFIG_PATH_INFO> paths, std::vector<DISPLAYCONFIG_MODE_INFO> modes, UINT32 flags) {
    return SetDisplayConfig(
      static_cast<UINT32>(paths.size()),
      paths.empty() ? nullptr : paths.data(),
      static_cast<UINT32>(modes.size()),
      modes.empty() ? nullptr : modes.data(),
      flags
    );
  }

  std::optional<HdrState> WinApiLayer::getHdrState(const DISPLAYCONFIG_PATH_INFO &path) const {
    const auto &target = path.targetInfo;
    // From this Windows version on, a newer request reports HDR separately from advanced colour in
    // general. Older versions do not know that request, so they take the path below. setHdrState
    // branches on the same test, and the two should be kept in step.
    if (is_W11_24H2_OrAbove(*this)) {
      auto packet = makePacket<DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO_2>(DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO_2, target.adapterId, target.id);
      const LONG result = DisplayConfigGetDeviceInfo(&packet.header);
      if (result != ERROR_SUCCESS) {
        DD_LOG(error) << getErrorString(result) << " failed to get advanced color info 2!";
        return std::nullopt;
      }
      // A display without HDR is a normal outcome, so it is not logged; to the caller it looks the
      // same as a failed request.
      if (!packet.highDynamicRangeSupported) {
        return std::nullopt;
      }
      return packet.highDynamicRangeUserEnabled ? HdrState::Enabled : HdrState::Disabled;
    }

    auto packet = makePacket<DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO>(DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO, target.adapterId, target.id);
    const LONG result = DisplayConfigGetDeviceInfo(&packet.header);
    if (result != ERROR_SUCCESS) {
      DD_LOG(error) << getErrorString(result) << " failed to get advanced color info!";
      return std::nullopt;
    }
    if (!packet.advancedColorSupported) {
      return std::nullopt;
    }
    return packet.advancedColorEnabled ? HdrState::Enabled : HdrState::Disabled;
  }

  bool WinApiLayer::setHdrState(const DISPLAYCONFIG_PATH_INFO &path, HdrState state) {
    const auto &target = path.targetInfo;
    // Both packets hold this value in a one-bit field, so it must be exactly 0 or 1.
    const UINT32 enable = state == HdrState::Enabled ? 1 : 0;
    if (is_W11_24H2_OrAbove(*this)) {
      auto packet = makePacket<DISPLAYCONFIG_SET_HDR_STATE>(DISPLAYCONFIG_DEVICE_INFO_SET_HDR_STATE, target.adapterId, target.id);
      packet.enableHdr = enable;
      const LONG result = DisplayConfigSetDeviceInfo(&packet.header);
      // Success means that Windows accepted the request; the resulting state is not read back
      // here.
      if (result != ERROR_SUCCESS) {
        DD_LOG(error) << getErrorString(result) << " failed to set HDR state!";
        return false;
      }
      return true;
    }

    auto packet = makePacket<DISPLAYCONFIG_SET_ADVANCED_COLOR_STATE>(DISPLAYCONFIG_DEVICE_INFO_SET_ADVANCED_COLOR_STATE, target.adapterId, target.id);
    packet.enableAdvancedColor = enable;
    const LONG result = DisplayConfigSetDeviceInfo(&packet.header);
    if (result != ERROR_SUCCESS) {
      DD_LOG(error) << getErrorString(result) << " failed to set advanced color info!";
      return false;
    }
    return true;
  }

  std::optional<Rational> WinApiLayer::getDisplayScale(const std::string &display_name, const DISPLAYCONFIG_SOURCE_MODE &source_mode) const {
    EnumData enum_data {display_name, std::nullopt};
    // The callback writes into the local enum_data, which works because the enumeration finishes
    // before this call returns. The outcome is judged by width and not by the return value, since
    // a match deliberately stops the enumeration early.
    EnumDisplayMonitors(nullptr, nullptr, matchMonitorWidth, reinterpret_cast<LPARAM>(&enum_data));
    if (!enum_data.width) {
      DD_LOG(debug) << "Failed to get monitor info for " << display_name << "!";
      return std::nullopt;
    }
    // Either width being 0 would lead to a division by zero, and the result could not be converted
    // to an integer percentage.
    if (*enum_data.width == 0 || source_mode.width == 0) {
      DD_LOG(debug) << "Cannot get display scale for " << display_name << " from a width of 0!";
      return std::nullopt;
    }
    // 96 DPI stands for 100 %. Dividing by the width ratio compensates for a monitor width
    // reported in scaled units. At 144 DPI with both widths 2560 the result is 1.5 / 1 = 150 %. At
    // 96 DPI with a monitor width of 2560 and a source width of 3840 it is 1 / 0.667, again 150 %.
    const double dpi_scale = static_cast<double>(GetDpiForSystem()) / 96.0;
    const double width_ratio = static_cast<double>(*enum_data.width) / static_cast<double>(source_mode.width);
    const double scale = std::round(dpi_scale / width_ratio * 100.0);
    // The fraction is not reduced: 150 % stays 150 over 100.
    return Rational {static_cast<std::uint32_t>(scale), 100};
  }

  std::string toUtf8(const WinApiLayerInterface &layer, const WideString &text) {
    // WideCharToMultiByte rejects a length of 0, so without this return an empty text would be
    // logged as an error.
    if (text.empty()) {
      return {};
    }
    const int length = static_cast<int>(text.size());
    // The first call only measures, the second converts. The explicit length keeps a terminating
    // null out of the result, and WC_ERR_INVALID_CHARS makes a lone surrogate fail instead of
    // being silently replaced.
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size == 0) {
      DD_LOG(error) << layer.getErrorString(static_cast<LONG>(GetLastError())) << " failed to get UTF-8 buffer size.";
      return {};
    }
    // Sized in bytes, not characters: one UTF-16 unit such as "é" needs two.
    std::string converted(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, converted.data(), size, nullptr, nullptr) == 0) {
      DD_LOG(error) << layer.getErrorString(static_cast<LONG>(GetLastError())) << " failed to convert string to UTF-8.";
      return {};
    }
    return converted;
  }

  WideString getTargetDeviceName(const WinApiLayerInterface &layer, const LUID &adapter_id, UINT32 target_id) {
    const auto name = queryTargetName(layer, adapter_id, target_id);
    return name ? untilNull(name->monitorDevicePath) : WideString {};
  }

  // Selects between the two HDR request families in getHdrState and setHdrState. Windows answers
  // according to the program's compatibility manifest: without one that declares Windows 10, the
  // test is false even on a new enough system.
  bool is_W11_24H2_OrAbove(const WinApiLayerInterface &layer) {
    OSVERSIONINFOEXA version;
    std::memset(&version, 0, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    version.dwMajorVersion = 10;
    version.dwMinorVersion = 0;
    version.dwBuildNumber = 26100;

    ULONGLONG condition_mask {0};
    // Each call returns the mask with one more condition added, so the result has to be fed into
    // the next call.
    condition_mask = VerSetConditionMask(condition_mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    condition_mask = VerSetConditionMask(condition_mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    condition_mask = VerSetConditionMask(condition_mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);

    // The flags name the three fields given a condition above; the other fields of the structure
    // are not compared.
    if (VerifyVersionInfoA(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER, condition_mask)) {
      DD_LOG(verbose) << "\"is_W11_24H2_OrAbove\" returned true.";
      return true;
    }
    // An older Windows also ends here with an error code set, which is an expected answer and
    // therefore logged as verbose, not as an error.
    DD_LOG(verbose) << layer.getErrorString(static_cast<LONG>(GetLastError())) << " \"is_W11_24H2_OrAbove\" returned false.";
    return false;
  }

  // Prints each modeInfoIdx three ways: low half, high half and whole. For a source value of 65536
  // (0x00010000) the cloneGroupId is 0 and the sourceModeInfoIdx is 1. A half that shows 65535
  // (0xFFFF) marks an index that is not set.
  std::string pathToString(const DISPLAYCONFIG_PATH_INFO &path) {
    const auto &source = path.sourceInfo;
    const auto &target = path.targetInfo;
    std::ostringstream text;
    text << "sourceInfo:\n"
         << "    adapterId: " << adapterText(source.adapterId) << "\n"
         << "    id: " << source.id << "\n"
         << "        cloneGroupId: " << (source.modeInfoIdx & 0xFFFFu) << "\n"
         << "        sourceModeInfoIdx: " << (source.modeInfoIdx >> 16u) << "\n"
         << "        modeInfoIdx: " << source.modeInfoIdx << "\n"
         << "    statusFlags: 0x" << hex8(source.statusFlags) << "\n"
         << "targetInfo:\n"
         << "    adapterId: " << adapterText(target.adapterId) << "\n"
         << "    id: " << target.id << "\n"
         << "        desktopModeInfoIdx: " << (target.modeInfoIdx & 0xFFFFu) << "\n"
         << "        targetModeInfoIdx: " << (target.modeInfoIdx >> 16u) << "\n"
         << "        modeInfoIdx: " << target.modeInfoIdx << "\n"
         << "    outputTechnology:  0x" << hex8(static_cast<UINT32>(target.outputTechnology)) << "\n"
         << "    rotation: 0x" << hex8(static_cast<UINT32>(target.rotation)) << "\n"
         << "    scaling: 0x" << hex8(static_cast<UINT32>(target.scaling)) << "\n"
         << "    refreshRate: " << target.refreshRate.Numerator << "/" << target.refreshRate.Denominator << "\n"
         << "    scanLineOrdering: 0x" << hex8(static_cast<UINT32>(target.scanLineOrdering)) << "\n"
         << "    targetAvailable: 0x" << hex8(static_cast<UINT32>(target.targetAvailable)) << "\n"
         << "    statusFlags: 0x" << hex8(target.statusFlags) << "\n"
         << "flags: 0x" << hex8(path.flags);
    return text.str();
  }
}  // namespace display_device
