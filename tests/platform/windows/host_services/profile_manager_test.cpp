/**
 * @file tests/platform/windows/host_services/profile_manager_test.cpp
 * @brief The NVIDIA profile sequences of start-up, stream start, exit and
 *        the restore command, on the substitute's fake driver.
 */
#include "src/platform/windows/host_services/nvprefs_interface.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <nvapi.h>
#include <winsim/core.h>
#include <winsim/nvapi.h>
#include <winsim/security.h>

#include "src/config/config_video.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  // "Info: " at the front is six characters long, and the no-driver test counts on that when it
  // looks for the first "nvprefs: " in the log.
  constexpr const char *no_driver_line = "Info: nvprefs: NvAPI_Initialize() failed, ignore if you don't have NVIDIA video card";
  constexpr const char *profile_name = "LumivaneStream";

  // Points ProgramData to a temporary folder and installs the fake driver, so both the undo file
  // and the driver settings can be set and read from the tests. The three static sequences make
  // the calls in the host's order; a test changes the driver or the file between them to play
  // another program, a crash or a failed write.
  class profile_manager_test: public ::testing::Test {
  protected:
    void SetUp() override {
      ::setenv("ProgramData", program_data.path().c_str(), 1);
      // The video configuration is global and some tests switch its flags, so it is put back in
      // TearDown().
      saved_video = config::video;
      winsim::nvapi::install_driver();
    }

    void TearDown() override {
      config::video = saved_video;
      ::unsetenv("ProgramData");
      winsim::reset_all();
    }

    std::filesystem::path undo_file() const {
      return program_data.path() / "Lumivane" / "nvprefs_undo.json";
    }

    // Writes to the path that undo_file() returns; the two must stay in step, or a planted file
    // would not be found.
    void plant_undo_file(const std::string &text) const {
      program_data.write("Lumivane/nvprefs_undo.json", text);
    }

    /** Start-up's sequence. */
    static void start_up(nvprefs::profile_manager &manager) {
      // A leftover record is applied before the tuning reads the driver. After a crash the base
      // profile still holds our 1, which the tuning takes as nothing to change, so the user's
      // earlier value has to come back first.
      if (manager.load()) {
        manager.restore_and_remove_undo_file();
        manager.tune_application_profile();
        manager.tune_global_profile();
        manager.unload();
      }
    }

    /** The stream start's sequence. */
    static void start_stream(nvprefs::profile_manager &manager) {
      if (manager.load()) {
        // A held file is the record of this same run, not a leftover. It stays in place, and the
        // tuning below may update it.
        if (!manager.holds_undo_file()) {
          manager.restore_and_remove_undo_file();
        }
        manager.tune_application_profile();
        manager.tune_global_profile();
        manager.unload();
      }
    }

    /** The exit's sequence. */
    static void exit_host(nvprefs::profile_manager &manager) {
      // The file is checked before load(), so an exit with nothing to revert does not touch the
      // driver. Without a driver this also keeps the failure line from being logged a second time.
      if (manager.holds_undo_file() && manager.load()) {
        manager.revert_global_profile();
        manager.unload();
      }
    }

    test_support::temp_folder_t program_data;
    config::video_t saved_video;
  };

  TEST_F(profile_manager_test, without_a_driver_only_the_one_line_is_logged) {
    for (bool installed_without_export : {false, true}) {
      SCOPED_TRACE(installed_without_export ? "no export" : "no driver");
      // Removes the driver that SetUp() installed; the second round then installs one that lacks
      // its export.
      winsim::reset_all();
      if (installed_without_export) {
        winsim::nvapi::install_without_query_interface();
      }
      plant_undo_file(R"({"opengl_swapchain":null})");
      test_support::log_capture_t log;
      {
        // The inner scope destroys the manager before the log is read, so anything its destructor
        // logs is counted too.
        nvprefs::profile_manager manager;
        start_up(manager);
        EXPECT_FALSE(manager.holds_undo_file());
        exit_host(manager);
      }
      // If the expected line starts at position p, the first "nvprefs: " must be at p + 6, right
      // after "Info: ". An earlier one would mean that something else was logged first.
      EXPECT_EQ(log.text().find("nvprefs: "), log.text().find(no_driver_line) + 6);
      // The search starts at p + 10, past the start of the match at p + 6, so it finds a hit just
      // when a second nvprefs line exists.
      EXPECT_EQ(log.text().find("nvprefs: ", log.text().find(no_driver_line) + 10), std::string::npos);
      // Without a driver nothing can be restored, so the record has to stay on disk for a later
      // start.
      EXPECT_TRUE(std::filesystem::exists(undo_file()));
    }
  }

  TEST_F(profile_manager_test, start_stream_and_exit_leave_the_base_profile_as_it_was) {
    struct case_t {
      const char *name;
      // An empty optional means the setting is absent from the base profile, which is not the same
      // as a stored 0. The record keeps them apart as null and 0, so that the exit either removes
      // the setting or writes 0 back.
      std::optional<std::uint32_t> base_before;
      std::string undo_text;
    };
    const case_t cases[] = {
      {"setting absent", std::nullopt, R"({"opengl_swapchain":{"our_value":1,"undo_value":null}})"},
      {"setting 0", 0u, R"({"opengl_swapchain":{"our_value":1,"undo_value":0}})"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::nvapi::set_base_setting(OGL_CPL_PREFER_DXPRESENT_ID, c.base_before);
      nvprefs::profile_manager manager;
      start_up(manager);
      EXPECT_TRUE(manager.holds_undo_file());
      EXPECT_EQ(winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID), 1u);
      EXPECT_EQ(test_support::read_text(undo_file()), c.undo_text);
      EXPECT_EQ(winsim::security::file_grant(undo_file().string(), "S-1-5-32-545"), 0xC0010000u);

      // The base profile already holds 1 and the file is held, so a stream start must leave the
      // record alone. Recording the current 1 as undo_value would lose the user's setting.
      start_stream(manager);
      EXPECT_EQ(test_support::read_text(undo_file()), c.undo_text);

      exit_host(manager);
      EXPECT_FALSE(manager.holds_undo_file());
      EXPECT_EQ(winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID), c.base_before);
      EXPECT_FALSE(std::filesystem::exists(undo_file()));
      // Three loads have run by now, and each must have been matched by an unload that closed its
      // session.
      EXPECT_EQ(winsim::nvapi::open_session_count(), 0);
    }
  }

  TEST_F(profile_manager_test, a_base_profile_left_alone_needs_no_undo_file) {
    struct case_t {
      const char *name;
      bool opengl_on_dxgi;
      std::optional<std::uint32_t> base;
    };
    // With the option off the base is 0, so a stray write of 1 would show. With the base already 1
    // such a write would not show in the value, which is why the log line and the missing file are
    // checked as well.
    for (const auto &c : {case_t {"already 1", true, 1u}, case_t {"switched off", false, 0u}}) {
      SCOPED_TRACE(c.name);
      config::video.nvenc_opengl_vulkan_on_dxgi = c.opengl_on_dxgi;
      winsim::nvapi::set_base_setting(OGL_CPL_PREFER_DXPRESENT_ID, c.base);
      test_support::log_capture_t log;
      nvprefs::profile_manager manager;
      start_up(manager);
      EXPECT_FALSE(manager.holds_undo_file());
      EXPECT_TRUE(log.contains("Info: nvprefs: No need to modify global profile settings"));
      EXPECT_FALSE(std::filesystem::exists(undo_file()));
      EXPECT_EQ(winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID), c.base);
    }
  }

  TEST_F(profile_manager_test, planted_undo_files_are_applied_and_deleted) {
    struct case_t {
      const char *name;
      std::string text;
      std::optional<std::uint32_t> base_after;
      const char *line;
    };
    // The base is 1 before each case. The null entry and the unreadable text give nothing to
    // restore, so it stays 1; the valid record names our value 1 and undo value 4, so it becomes
    // 4. All three files are deleted.
    const case_t cases[] = {
      {"null entry", R"({"opengl_swapchain":null})", 1u, "Info: nvprefs: Restored global profile settings from undo file - deleting the file"},
      {"unreadable", "not json", 1u, "Error: nvprefs: Coulnd't read undo file, deleting the file anyway"},
      {"valid", R"({"opengl_swapchain":{"our_value":1,"undo_value":4}})", 4u, "Info: nvprefs: Restored global profile settings from undo file - deleting the file"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      winsim::nvapi::set_base_setting(OGL_CPL_PREFER_DXPRESENT_ID, 1u);
      plant_undo_file(c.text);
      test_support::log_capture_t log;
      nvprefs::profile_manager manager;
      // Calls the restore step by itself: the tuning in start_up() would turn the restored 4 back
      // into 1 and hide the result.
      ASSERT_TRUE(manager.load());
      // True is expected for the unreadable file as well: getting rid of it counts as success.
      EXPECT_TRUE(manager.restore_and_remove_undo_file());
      manager.unload();
      EXPECT_TRUE(log.contains("Info: nvprefs: Opened undo file from previous improper termination"));
      EXPECT_TRUE(log.contains(c.line));
      EXPECT_FALSE(std::filesystem::exists(undo_file()));
      EXPECT_EQ(winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID), c.base_after);
    }
  }

  TEST_F(profile_manager_test, a_run_ended_without_its_exit_leaves_a_file_the_next_start_applies) {
    winsim::nvapi::set_base_setting(OGL_CPL_PREFER_DXPRESENT_ID, 2u);
    std::string left_behind;
    {
      nvprefs::profile_manager crashed_run;
      start_up(crashed_run);
      // Has to be read while the manager lives, because its destructor reverts the setting. The
      // record holds our value 1 and undo value 2.
      left_behind = test_support::read_text(undo_file());
      // Its destructor reverts; the driver and the disk are then put back
      // as a killed process would have left them.
    }
    // 1 is what the first run had written to the driver, so the next start finds the record's
    // our_value in place and brings back 2.
    winsim::nvapi::set_base_setting(OGL_CPL_PREFER_DXPRESENT_ID, 1u);
    plant_undo_file(left_behind);

    nvprefs::profile_manager next_run;
    ASSERT_TRUE(next_run.load());
    EXPECT_TRUE(next_run.restore_and_remove_undo_file());
    EXPECT_EQ(winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID), 2u);
    EXPECT_FALSE(std::filesystem::exists(undo_file()));
    next_run.unload();
  }

  TEST_F(profile_manager_test, a_second_host_cannot_open_the_held_file_and_changes_nothing) {
    nvprefs::profile_manager first;
    start_up(first);
    ASSERT_TRUE(first.holds_undo_file());

    test_support::log_capture_t log;
    nvprefs::profile_manager second;
    // The first host has already set the base to 1, so the second has nothing to change and needs
    // no record of its own, even though it could not open the file.
    start_up(second);
    EXPECT_TRUE(log.contains("Error: nvprefs: Couldn't open undo file from previous improper termination, or confirm that there's no such file"));
    EXPECT_TRUE(log.contains("Info: nvprefs: No need to modify global profile settings"));
    EXPECT_FALSE(second.holds_undo_file());
    EXPECT_TRUE(first.holds_undo_file());
  }

  TEST_F(profile_manager_test, another_programs_change_is_merged_or_kept) {
    nvprefs::profile_manager manager;
    start_up(manager);
    // Overwrites our 1 with 5. The next stream start records 5 as undo_value and sets the base
    // back to 1.
    winsim::nvapi::set_base_setting(OGL_CPL_PREFER_DXPRESENT_ID, 5u);

    // The stream start takes the other program's value as the one to restore.
    start_stream(manager);
    EXPECT_EQ(test_support::read_text(undo_file()), R"({"opengl_swapchain":{"our_value":1,"undo_value":5}})");
    EXPECT_EQ(winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID), 1u);

    // Changed again before the exit: the exit keeps that value.
    winsim::nvapi::set_base_setting(OGL_CPL_PREFER_DXPRESENT_ID, 6u);
    test_support::log_capture_t log;
    exit_host(manager);
    // The exit restores while the base still holds our 1. Here it finds 6, so writing back the
    // recorded 5 would undo the other program's choice; the record is dropped all the same.
    EXPECT_TRUE(log.contains("Info: nvprefs: OGL_CPL_PREFER_DXPRESENT has been changed from our value in base profile, not restoring"));
    EXPECT_EQ(winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID), 6u);
    EXPECT_FALSE(std::filesystem::exists(undo_file()));
  }

  TEST_F(profile_manager_test, a_failure_between_temporary_write_and_replace_keeps_the_old_record) {
    nvprefs::profile_manager manager;
    start_up(manager);
    const auto before = test_support::read_text(undo_file());
    winsim::nvapi::set_base_setting(OGL_CPL_PREFER_DXPRESENT_ID, 5u);

    test_support::log_capture_t log;
    // Armed after start_up(), so the first record is written normally and the failure hits the
    // update that would replace it.
    winsim::fail_next("ReplaceFileW", 5);
    start_stream(manager);
    EXPECT_TRUE(log.contains("Error: nvprefs: Couldn't write to undo file - keeping the previous record"));
    EXPECT_EQ(test_support::read_text(undo_file()), before);
    // The old record must stay held, since the exit uses it to decide whether there is anything to
    // revert.
    EXPECT_TRUE(manager.holds_undo_file());
    // The unsaved change was discarded: the driver keeps the other program's value.
    EXPECT_EQ(winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID), 5u);
    exit_host(manager);
  }

  TEST_F(profile_manager_test, a_failed_first_write_deletes_the_new_file) {
    nvprefs::profile_manager manager;
    test_support::log_capture_t log;
    winsim::fail_next("ReplaceFileW", 5);
    start_up(manager);
    EXPECT_TRUE(log.contains("Error: nvprefs: Couldn't write to undo file - deleting the file"));
    // Unlike a failed update, a failed first write has no earlier record to keep, so neither the
    // file nor the driver change may remain.
    EXPECT_FALSE(manager.holds_undo_file());
    EXPECT_FALSE(std::filesystem::exists(undo_file()));
    // Tests that the optional is empty, meaning the setting is absent. A stored 0 would count as
    // true and fail here.
    EXPECT_FALSE(winsim::nvapi::base_setting(OGL_CPL_PREFER_DXPRESENT_ID));
  }

  TEST_F(profile_manager_test, application_profile_follows_the_latency_flag) {
    struct case_t {
      const char *name;
      bool latency_over_power;
      bool profile_exists;
      // Empty means the profile starts without the setting; in expected, empty means it must be
      // gone afterwards.
      std::optional<std::uint32_t> stored;
      std::optional<std::uint32_t> expected;
      const char *line;
    };
    const case_t cases[] = {
      {"created", true, false, std::nullopt, 1u, "Info: nvprefs: Changed PREFERRED_PSTATE to PREFERRED_PSTATE_PREFER_MAX for lumivane.exe"},
      {"application added", true, true, std::nullopt, 1u, "Info: nvprefs: Modified application profile settings"},
      {"removed", false, true, 1u, std::nullopt, "Info: nvprefs: Removed PREFERRED_PSTATE for lumivane.exe"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Starts each case from an empty driver; otherwise the profile made by "created" would still
      // be there for the cases after it.
      winsim::reset_all();
      winsim::nvapi::install_driver();
      config::video.nvenc_latency_over_power = c.latency_over_power;
      if (c.profile_exists) {
        winsim::nvapi::add_profile(profile_name);
        winsim::nvapi::set_profile_setting(profile_name, PREFERRED_PSTATE_ID, c.stored);
      }
      test_support::log_capture_t log;
      nvprefs::profile_manager manager;
      ASSERT_TRUE(manager.load());
      EXPECT_TRUE(manager.tune_application_profile());
      manager.unload();
      EXPECT_TRUE(log.contains(c.line));
      // Holds for "removed" too: the executable is attached to the profile even when the setting
      // is taken out.
      EXPECT_TRUE(winsim::nvapi::has_application(profile_name, "lumivane.exe"));
      EXPECT_EQ(winsim::nvapi::profile_setting(profile_name, PREFERRED_PSTATE_ID), c.expected);
    }
  }

  TEST_F(profile_manager_test, a_failed_call_logs_the_driver_text_then_the_call) {
    test_support::log_capture_t log;
    nvprefs::profile_manager manager;
    ASSERT_TRUE(manager.load());
    // Driver statuses are signed while fail_next() is given an unsigned value, hence the cast. The
    // log must show the number as -3 again.
    winsim::fail_next("NvAPI_DRS_SaveSettings", static_cast<std::uint32_t>(-3));
    EXPECT_FALSE(manager.tune_application_profile());
    manager.unload();
    EXPECT_TRUE(log.contains(
      "Error: nvprefs: NvAPI error: fake driver status -3\n"
    ));
    const auto text = log.text();
    const auto driver_line = text.find("nvprefs: NvAPI error: fake driver status -3");
    const auto call_line = text.find("nvprefs: NvAPI_DRS_SaveSettings() failed");
    const auto outcome_line = text.find("nvprefs: Couldn't save application profile settings");
    EXPECT_LT(driver_line, call_line);
    EXPECT_LT(call_line, outcome_line);
    // find() returns npos, the largest value, for missing text. A missing driver or call line
    // fails one of the comparisons above, but a missing outcome line would pass them, so it needs
    // its own check.
    EXPECT_NE(outcome_line, std::string::npos);
  }

  TEST_F(profile_manager_test, a_missing_program_data_folder_stops_every_load) {
    // Covers an empty value and a well-formed path to a folder that does not exist. The driver is
    // installed, so the folder alone makes load() fail.
    for (const char *value : {"", "/nonexistent/folder"}) {
      SCOPED_TRACE(value);
      ::setenv("ProgramData", value, 1);
      test_support::log_capture_t log;
      nvprefs::profile_manager manager;
      EXPECT_FALSE(manager.load());
      EXPECT_TRUE(log.contains("Error: nvprefs: Missing or malformed %ProgramData% environment variable"));
    }
  }
}  // namespace
