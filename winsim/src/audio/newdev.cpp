/**
 * @file winsim/src/audio/newdev.cpp
 * @brief DiInstallDriverW of the simulated "newdev.dll": fails with the
 *        scripted error or adds the virtual speakers endpoint, which then
 *        becomes the default for every role, as a freshly installed device
 *        does.
 */
#include "audio/newdev.h"

#include <errhandlingapi.h>
#include <windef.h>

#include "audio/model.h"
#include "winsim/modules.h"

namespace winsim::audio::model {
  namespace {
    BOOL WINAPI di_install_driver(HWND, LPCWSTR inf_path, DWORD, PBOOL need_reboot) {
      auto &model = state();
      std::lock_guard lock {model.mutex};
      model.driver_install_calls.emplace_back(inf_path ? inf_path : u"");
      if (need_reboot) {
        *need_reboot = FALSE;
      }
      if (model.driver_install_error != 0) {
        SetLastError(model.driver_install_error);
        return FALSE;
      }
      if (!find_endpoint(model, virtual_speakers_id)) {
        model.endpoints.push_back(virtual_speakers());
      }
      for (int role = 0; role < 3; ++role) {
        change_default(model, virtual_speakers_id, role);
      }
      return TRUE;
    }
  }  // namespace

  void install_newdev_module() {
    winsim::modules::install({"newdev.dll", {{"DiInstallDriverW", &di_install_driver}}});
  }
}  // namespace winsim::audio::model
