/**
 * @file winsim/include/winsim/registry.h
 * @brief Test control of registry values: what RegGetValueW finds below the
 *        predefined keys.
 *
 * `winsim::reset_all` forgets every value and the call count.
 */
#pragma once

#include <string>
#include <vector>

#include <windows.h>
#include <winreg.h>

namespace winsim::registry {

  /// Stores a value; key paths use '\' and compare without regard to ASCII
  /// case, as do value names.
  void set_value(HKEY root, const std::string &key, const std::string &name, DWORD type, std::vector<BYTE> data);

  void set_dword(HKEY root, const std::string &key, const std::string &name, DWORD value);

  /// A REG_SZ value: the UTF-8 text stored as terminated UTF-16.
  void set_string(HKEY root, const std::string &key, const std::string &name, const std::string &value);

  /// Number of RegGetValueW calls since the last `winsim::reset_all`.
  int get_value_calls();

}  // namespace winsim::registry
