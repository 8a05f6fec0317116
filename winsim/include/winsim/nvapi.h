/**
 * @file winsim/include/winsim/nvapi.h
 * @brief Test control of the fake NVIDIA driver behind "nvapi64.dll".
 *
 * By default no driver is installed: loading "nvapi64.dll" fails. With
 * `install_driver` the library loads and its `nvapi_QueryInterface` hands
 * out the driver-settings (DRS) functions the host uses. The driver keeps
 * a committed settings store (profiles, their applications and settings,
 * and the base profile); each DRS session works on its own copy, taken by
 * NvAPI_DRS_LoadSettings and written back by NvAPI_DRS_SaveSettings.
 *
 * Any of its functions can be made to return a status through
 * `winsim::fail_next("NvAPI_DRS_SaveSettings", static_cast<std::uint32_t>(status))`
 * (names as NvAPI names them). `winsim::reset_all` removes the driver and
 * empties its store.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace winsim::nvapi {

  /// Installs "nvapi64.dll" with a working driver; the store is kept.
  void install_driver();

  /// Installs "nvapi64.dll" without the `nvapi_QueryInterface` export.
  void install_without_query_interface();

  /// A committed setting of the base profile; empty when absent.
  std::optional<std::uint32_t> base_setting(std::uint32_t setting_id);

  /// Sets (or, with an empty value, deletes) a committed base-profile setting.
  void set_base_setting(std::uint32_t setting_id, std::optional<std::uint32_t> value);

  /// True when the committed store has the profile.
  bool has_profile(const std::string &profile_name);

  /// Creates an empty profile in the committed store.
  void add_profile(const std::string &profile_name);

  /// True when the committed profile holds the application.
  bool has_application(const std::string &profile_name, const std::string &app_name);

  /// A committed setting stored in a profile itself; empty when absent.
  std::optional<std::uint32_t> profile_setting(const std::string &profile_name, std::uint32_t setting_id);

  /// Sets (or deletes) a committed setting of an existing profile.
  void set_profile_setting(const std::string &profile_name, std::uint32_t setting_id, std::optional<std::uint32_t> value);

  /// Sessions created and not yet destroyed.
  int open_session_count();

  /// Times NvAPI_DRS_SaveSettings succeeded.
  int save_count();

}  // namespace winsim::nvapi
