/**
 * @file tests/support/display_session.h
 * @brief The display configuration started over the substitute's displays,
 *        as the host's start-up starts it before probing the encoders.
 *
 * Link `test_display_session`, which brings the display library's Windows
 * backend.
 */
#pragma once

#include <memory>

#include "display_library/windows/win_api_layer.h"
#include "display_library/windows/win_display_device.h"
#include "src/config/config.h"
#include "src/display/display_device.h"
#include "tests/support/temp_folder.h"

namespace test_support {
  /** The backend start-up hands to the display configuration: the Windows display APIs, here the substitute's. */
  inline std::shared_ptr<display_device::WinDisplayDeviceInterface> windows_display_backend() {
    return std::make_shared<display_device::WinDisplayDevice>(std::make_shared<display_device::WinApiLayer>());
  }

  /** Started when made, stopped when gone; its state file lives in a folder of its own. */
  class display_session_t {
  public:
    display_session_t():
        _guard {display_device::init(_folder.path() / "display_device.state", config::video, windows_display_backend())} {}

    bool started() const {
      return _guard != nullptr;
    }

  private:
    temp_folder_t _folder;
    std::unique_ptr<platf::deinit_t> _guard;
  };
}  // namespace test_support
