/**
 * @file tests/audio/audio_scene.h
 * @brief What the audio tests share: a fresh substitute scene with COM
 *        started, the audio settings put back afterwards, and the lines
 *        logged meanwhile.
 */
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <combaseapi.h>

#include <winsim/audio.h>
#include <winsim/core.h>

#include "src/config/config.h"
#include "tests/support/log_capture.h"

namespace test_support {
  class audio_scene_t: public testing::Test {
  protected:
    void SetUp() override {
      winsim::reset_all();
      saved_settings = config::audio;
      ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_SPEED_OVER_MEMORY)));
    }

    void TearDown() override {
      CoUninitialize();
      config::audio = saved_settings;
      winsim::audio::flush_notifications();
      winsim::reset_all();
    }

    /** A second plain stereo speaker, not default. */
    static winsim::audio::endpoint_t headphones() {
      auto endpoint = winsim::audio::default_speakers();
      endpoint.id = u"{0.0.0.00000000}.{headphones}";
      endpoint.friendly_name = u"Headphones (USB Audio)";
      endpoint.interface_name = u"USB Audio";
      endpoint.description = u"Headphones";
      return endpoint;
    }

    config::audio_t saved_settings;
    log_capture_t log;
  };
}  // namespace test_support
