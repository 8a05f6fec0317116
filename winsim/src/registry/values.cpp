/**
 * @file winsim/src/registry/values.cpp
 * @brief Registry values below the predefined keys, in memory.
 */
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "core/failures.h"
#include "strings/utf.h"

#include <winerror.h>
#include <winreg.h>
#include <winsim/registry.h>

namespace winsim::registry {
  namespace {
    // Keeps registry values in one in-memory map and answers RegGetValueW from it. The setters
    // encode a value as bytes and pass it to set_value; RegGetValueW builds the same folded id,
    // finds the entry and applies the caller's type filter and buffer size. One mutex guards the
    // map and the call counter, and building the state registers forget_values as its reset.
    constexpr LSTATUS error_unsupported_type = 1630;

    struct stored_value_t {
      DWORD type;
      std::vector<BYTE> data;
    };

    /// Root key, folded key path, folded value name.
    using value_id_t = std::tuple<ULONG_PTR, std::string, std::string>;

    void forget_values();

    struct registry_state_t {
      std::mutex mutex;
      std::map<value_id_t, stored_value_t> values;
      int get_value_calls = 0;

      registry_state_t() {
        core::register_reset(forget_values);
      }
    };

    registry_state_t &registry_state() {
      static registry_state_t state;
      return state;
    }

    // Takes the state's mutex, so a caller must not already hold it.
    void forget_values() {
      auto &state = registry_state();
      std::lock_guard lock {state.mutex};
      state.values.clear();
      state.get_value_calls = 0;
    }

    std::string folded(std::string text) {
      // The lambda takes unsigned char because std::tolower is undefined for negative char values,
      // which UTF-8 bytes above 0x7F can be.
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(std::tolower(c));
      });
      return text;
    }

    // Both storing and lookup go through here, so "Software\App" and "SOFTWARE\app" give the same
    // id.
    value_id_t value_id(HKEY root, const std::string &key, const std::string &name) {
      return {reinterpret_cast<ULONG_PTR>(root), folded(key), folded(name)};
    }

    bool is_predefined(HKEY key) {
      return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE || key == HKEY_USERS;
    }

    /// The RRF_RT_* bit that admits a value type.
    DWORD type_flag(DWORD type) {
      switch (type) {
        case REG_NONE:
          return RRF_RT_REG_NONE;
        case REG_SZ:
          return RRF_RT_REG_SZ;
        case REG_EXPAND_SZ:
          return RRF_RT_REG_EXPAND_SZ;
        case REG_BINARY:
          return RRF_RT_REG_BINARY;
        case REG_DWORD:
          return RRF_RT_REG_DWORD;
        case REG_MULTI_SZ:
          return RRF_RT_REG_MULTI_SZ;
        case REG_QWORD:
          return RRF_RT_REG_QWORD;
        default:
          // With no flag bit, RegGetValueW refuses such a value whatever flags it gets.
          return 0;
      }
    }
  }  // namespace

  void set_value(HKEY root, const std::string &key, const std::string &name, DWORD type, std::vector<BYTE> data) {
    auto &state = registry_state();
    std::lock_guard lock {state.mutex};
    // Replaces type and data together if the id already exists.
    state.values[value_id(root, key, name)] = {type, std::move(data)};
  }

  void set_dword(HKEY root, const std::string &key, const std::string &name, DWORD value) {
    std::vector<BYTE> data(sizeof(value));
    std::memcpy(data.data(), &value, sizeof(value));
    set_value(root, key, name, REG_DWORD, std::move(data));
  }

  void set_string(HKEY root, const std::string &key, const std::string &name, const std::string &value) {
    auto wide = strings::to_utf16(value);
    // One extra unit stores the terminator: "ab" becomes 3 units, 6 bytes.
    std::vector<BYTE> data((wide.size() + 1) * sizeof(char16_t));
    std::memcpy(data.data(), wide.c_str(), data.size());
    set_value(root, key, name, REG_SZ, std::move(data));
  }

  int get_value_calls() {
    auto &state = registry_state();
    std::lock_guard lock {state.mutex};
    return state.get_value_calls;
  }
}  // namespace winsim::registry

extern "C" LSTATUS WINAPI RegGetValueW(HKEY hkey, LPCWSTR lpSubKey, LPCWSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData, LPDWORD pcbData) {
  using namespace winsim::registry;

  auto &state = registry_state();
  // Held until return, because `value` below refers into the map while its bytes are copied.
  std::lock_guard lock {state.mutex};
  // Counted before the checks, so refused calls count too.
  ++state.get_value_calls;

  if (!is_predefined(hkey)) {
    return ERROR_INVALID_HANDLE;
  }
  if ((dwFlags & RRF_RT_ANY) == 0 || (pvData && !pcbData)) {
    return ERROR_INVALID_PARAMETER;
  }

  // A null sub-key or value name becomes an empty string and matches a value stored under an empty
  // one.
  auto key = lpSubKey ? winsim::strings::to_utf8(lpSubKey) : std::string {};
  auto name = lpValue ? winsim::strings::to_utf8(lpValue) : std::string {};
  auto found = state.values.find(value_id(hkey, key, name));
  if (found == state.values.end()) {
    return ERROR_FILE_NOT_FOUND;
  }

  const auto &value = found->second;
  if ((type_flag(value.type) & dwFlags) == 0) {
    return error_unsupported_type;
  }
  // Written before the size check, so the caller learns the type even with ERROR_MORE_DATA.
  if (pdwType) {
    *pdwType = value.type;
  }
  // pvData is null here too, as checked above, so the call only tests presence and type.
  if (!pcbData) {
    return ERROR_SUCCESS;
  }

  auto size = static_cast<DWORD>(value.data.size());
  // With 6 bytes stored and a 4-byte buffer, the caller gets 6 in *pcbData and an untouched
  // buffer. A null pvData skips this and just receives the size.
  if (pvData && *pcbData < size) {
    *pcbData = size;
    return ERROR_MORE_DATA;
  }
  if (pvData) {
    std::memcpy(pvData, value.data.data(), size);
  }
  *pcbData = size;
  return ERROR_SUCCESS;
}
