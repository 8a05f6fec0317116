/**
 * @file tests/support/display_session.h
 * @brief The display configuration started over the substitute's displays,
 *        as the host's start-up starts it before probing the encoders.
 */
#pragma once

#include <memory>

#include "src/config/config.h"
#include "src/display/display_device.h"
#include "tests/support/temp_folder.h"

namespace test_support {
  /** Started when made, stopped when gone; its state file lives in a folder of its own. */
  class display_session_t {
  public:
    display_session_t():
        _guard {display_device::init(_folder.path() / "display_device.state", config::video)} {}

    bool started() const {
      return _guard != nullptr;
    }

  private:
    temp_folder_t _folder;
    std::unique_ptr<platf::deinit_t> _guard;
  };
}  // namespace test_support
