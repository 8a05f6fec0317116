/**
 * @file tests/restoreagent/agent_run_test.cpp
 * @brief Whole runs of the agent program on the machine model: capture then
 *        reset, a resumed reset, probe, a finished job, MBR boot stores and
 *        the failure path with its dialog, Retry and Cancel.
 */
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <winsim/machine.h>

#include "restoreagent/actions.h"
#include "tests/restoreagent/agent_test_support.h"
#include "tests/restoreagent/machine_scene.h"

namespace fs = std::filesystem;
using namespace restoreagent_test;

namespace {
  // The tests queue these two as the next GUIDs the machine hands out. The first one names the
  // image of a capture, the second the diskpart script of a reset, so file names and command lines
  // are known beforehand.
  constexpr const char *image_guid = "{c0000000-0000-4000-8000-000000000001}";
  constexpr const char *script_guid = "{c0000000-0000-4000-8000-000000000002}";
  // The install folder as the agent sees it on drive D:. Tests reach the same folder on the host
  // through scene.install_folder().
  const std::string folder = std::string("D:\\VendrakelImage\\") + install_id;
  // The end of the dism command lines expected below, for capture, query and apply alike.
  const std::string tail = " /ScratchDir:\"" + folder + "\\scratch\" /LogPath:\"" + folder + "\\dism.log\"";
  const std::string image_path = folder + "\\baseline-" + image_guid + ".wim";
  // Holds the opening quote of the program path; the closing one follows the program name wherever
  // this is used.
  const std::string system32 = "\"X:\\Windows\\System32\\";

  std::string bcdedit(const std::string &store, const std::string &arguments) {
    return system32 + "bcdedit.exe\" /store \"" + store + "\" " + arguments;
  }

  // The two commands that pick the boot entry, in the order the agent runs them. While a job
  // works, the agent's own loader is the default with a timeout of 5; afterwards the normal loader
  // comes back with 30.
  std::vector<std::string> boot_default(const std::string &store, bool running) {
    return {bcdedit(store, std::string("/default ") + (running ? loader_id : default_loader_id)), bcdedit(store, running ? "/timeout 5" : "/timeout 30")};
  }

  std::vector<std::string> runs_since(std::size_t first) {
    const auto runs = machine::tool_runs();
    // The list of runs grows over the whole scene, so tests note its size before a run and pass it
    // here. The min() turns a start beyond the end into an empty result instead of an invalid
    // iterator.
    return {runs.begin() + static_cast<std::ptrdiff_t>(std::min(first, runs.size())), runs.end()};
  }

  // Flattens groups of command lines, so an expected sequence can mix literal lines with the pairs
  // from boot_default().
  std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto &part : parts) {
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }

  /// The value of `key` in the state file's text (the first one), empty when missing.
  std::string state_value(const fs::path &state, const std::string &key) {
    const auto text = read_text(state);
    // The line break in front keeps a key from matching the tail of a longer one; it also means
    // that a key on the very first line is not found.
    const auto at = text.find("\n" + key + "=");
    if (at == std::string::npos) {
      return {};
    }
    // Skips the line break, the key and the equals sign: for file found at 10, the value starts at
    // 10 + 4 + 2 = 16. It ends before the carriage return, as the state file uses CRLF.
    const auto start = at + key.size() + 2;
    return text.substr(start, text.find('\r', start) - start);
  }

  // Changes the first occurrence only. A text that is not there fails the test, so a scenario
  // cannot quietly run on an unchanged state.
  void replace_in_state(const machine_scene_t &scene, const std::string &from, const std::string &to) {
    auto text = read_text(scene.state_path());
    const auto at = text.find(from);
    ASSERT_NE(std::string::npos, at) << from;
    text.replace(at, from.size(), to);
    scene.write_state(text);
  }

  // The boot store on the EFI system partition, which mountvol makes available as S: before
  // bcdedit uses it.
  const char *const esp_store = "S:\\EFI\\Microsoft\\Boot\\BCD";
}  // namespace

TEST(restoreagent_run, captures_a_baseline_then_resets_the_windows_partition_to_it) {
  machine_scene_t scene;
  // Must come before the run; the capture takes the first one and the later reset the second.
  machine::queue_guids({image_guid, script_guid});

  const auto captured = scene.run_agent();
  EXPECT_EQ(0, captured.exit_code) << captured.err;
  EXPECT_EQ("VENDRAKEL_IMAGE_COMPLETE capture\n", captured.out);
  EXPECT_EQ("", captured.err);
  // The order matters: the boot entry points to the agent before the capture and goes back only
  // after the new image was read successfully. The backslash after C: is doubled in the command
  // line because a single one before the closing quote would escape that quote.
  EXPECT_EQ(joined({
              {system32 + "mountvol.exe\" S: /S"},
              boot_default(esp_store, true),
              {system32 + "dism.exe\" /Capture-Image /ImageFile:\"" + image_path + "\" /CaptureDir:\"C:\\\\\" /Name:VendrakelBaseline /Compress:fast /CheckIntegrity /Verify" + tail,
               system32 + "dism.exe\" /Get-WimInfo /WimFile:\"" + image_path + "\" /Index:1" + tail},
              boot_default(esp_store, false),
              {system32 + "wpeutil.exe\" reboot"},
            }),
            machine::tool_runs());
  const auto image = scene.install_folder() / (std::string("baseline-") + image_guid + ".wim");
  ASSERT_TRUE(fs::exists(image));
  EXPECT_EQ("complete", state_value(scene.state_path(), "status"));
  EXPECT_EQ(std::string("baseline-") + image_guid + ".wim", state_value(scene.state_path(), "file"));
  // The recorded digest must be that of the finished file, since a reset compares the image with
  // it before it formats anything.
  EXPECT_EQ(restoreagent::sha256_file(wide(image)), state_value(scene.state_path(), "sha256"));
  EXPECT_EQ("2026-12-17T07:30:05Z", state_value(scene.state_path(), "createdUtc"));
  EXPECT_TRUE(fs::is_directory(scene.install_folder() / "scratch"));
  EXPECT_FALSE(fs::exists(scene.state_path().string() + ".journal"));

  // The Windows partition changes; the reset puts the baseline back.
  std::ofstream {scene.source_folder() / "junk.txt"} << "after capture";
  // A reset starts from the state that the capture left. Only the action and the status change, so
  // the file name and the digest recorded by the capture stay in place.
  replace_in_state(scene, "action=capture", "action=reset");
  replace_in_state(scene, "status=complete", "status=pending");
  // Marks where the reset's commands begin in the growing list.
  const auto first_reset_run = machine::tool_runs().size();
  const auto reset = scene.run_agent();
  EXPECT_EQ(0, reset.exit_code) << reset.err;
  EXPECT_EQ("VENDRAKEL_IMAGE_COMPLETE reset\n", reset.out);
  const auto script = folder + "\\format-" + script_guid + ".txt";
  // The image is queried before the boot entry changes and before diskpart runs, so an unreadable
  // image stops the job while Windows is still there. No second mountvol appears in this run.
  EXPECT_EQ(joined({
              {system32 + "dism.exe\" /Get-WimInfo /WimFile:\"" + image_path + "\" /Index:1" + tail},
              boot_default(esp_store, true),
              {system32 + "diskpart.exe\" /s \"" + script + "\"",
               system32 + "dism.exe\" /Apply-Image /ImageFile:\"" + image_path + "\" /Index:1 /ApplyDir:\"C:\\\\\" /CheckIntegrity /Verify" + tail},
              boot_default(esp_store, false),
              {system32 + "wpeutil.exe\" reboot"},
            }),
            runs_since(first_reset_run));
  // The script names the volume by its letter, so the whole text is compared: another letter would
  // format another volume.
  EXPECT_EQ("select volume C\r\nformat fs=ntfs quick label=Windows\r\nexit\r\n", read_text(scene.install_folder() / (std::string("format-") + script_guid + ".txt")));
  EXPECT_FALSE(fs::exists(scene.source_folder() / "junk.txt"));
  EXPECT_EQ("system hive", read_text(scene.source_folder() / "Windows" / "System32" / "config" / "SYSTEM"));
  EXPECT_EQ("complete", state_value(scene.state_path(), "status"));
  // The phase written around the format stays in the file after the job is complete.
  EXPECT_EQ("destructive", state_value(scene.state_path(), "phase"));
  EXPECT_FALSE(fs::exists(scene.state_path().string() + ".journal"));
}

TEST(restoreagent_run, reset_resumes_after_the_format) {
  machine_scene_t scene;
  ASSERT_EQ(0, scene.run_agent().exit_code);
  // A reset that stopped after formatting: no Windows folder left.
  replace_in_state(scene, "action=capture", "action=reset");
  // Puts a second line into the state, with CRLF as the file uses. The running status together
  // with the destructive phase marks a reset that had already reached the format.
  replace_in_state(scene, "status=complete", "status=running\r\nphase=destructive");
  // For a new capture a missing Windows folder is the error REPARSE_OR_MISSING; a reset resumed in
  // the destructive phase has to accept it, or an interrupted restore could never finish.
  fs::remove_all(scene.source_folder() / "Windows");
  const auto resumed = scene.run_agent();
  EXPECT_EQ(0, resumed.exit_code) << resumed.err;
  EXPECT_EQ("VENDRAKEL_IMAGE_COMPLETE reset\n", resumed.out);
  EXPECT_EQ("system hive", read_text(scene.source_folder() / "Windows" / "System32" / "config" / "SYSTEM"));
  EXPECT_EQ("complete", state_value(scene.state_path(), "status"));
}

TEST(restoreagent_run, probe_records_its_time_and_a_finished_job_only_reboots) {
  machine_scene_t scene;
  scene.write_state(scene.base_state("probe", "pending"));
  const auto probed = scene.run_agent();
  EXPECT_EQ(0, probed.exit_code) << probed.err;
  EXPECT_EQ("VENDRAKEL_IMAGE_COMPLETE probe\n", probed.out);
  EXPECT_EQ("complete", state_value(scene.state_path(), "status"));
  EXPECT_EQ("2026-12-17T07:30:05Z", state_value(scene.state_path(), "probeUtc"));
  // A probe changes no boot entry while it runs.
  EXPECT_EQ(joined({{system32 + "mountvol.exe\" S: /S"}, boot_default(esp_store, false), {system32 + "wpeutil.exe\" reboot"}}), machine::tool_runs());

  // The complete text is kept, so the second run is shown not to touch a single byte of a finished
  // job's state.
  const auto finished_state = read_text(scene.state_path());
  const auto first = machine::tool_runs().size();
  const auto again = scene.run_agent();
  EXPECT_EQ(0, again.exit_code) << again.err;
  EXPECT_EQ("VENDRAKEL_IMAGE_COMPLETE probe\n", again.out);
  EXPECT_EQ(finished_state, read_text(scene.state_path()));
  // Even a finished job sets the normal loader again, so a machine that came back to the agent
  // returns to Windows after the reboot.
  EXPECT_EQ(joined({boot_default(esp_store, false), {system32 + "wpeutil.exe\" reboot"}}), runs_since(first));
}

TEST(restoreagent_run, mbr_machine_uses_the_boot_partition_store) {
  machine_scene_t scene {true};
  scene.write_state(scene.base_state("probe", "pending"));
  const auto probed = scene.run_agent();
  EXPECT_EQ(0, probed.exit_code) << probed.err;
  // No mountvol run is expected: the store already lies on a volume with a drive letter.
  EXPECT_EQ(joined({boot_default("E:\\Boot\\BCD", false), {system32 + "wpeutil.exe\" reboot"}}), machine::tool_runs());
}

TEST(restoreagent_run, store_needs_more_than_the_used_bytes_plus_two_gibibytes) {
  // Tests both sides of the limit. Free space equal to the used bytes plus 0x80000000, which is
  // 2147483648, is refused, and one byte more is enough.
  for (const std::uint64_t extra : {0ull, 1ull}) {
    SCOPED_TRACE(extra);
    machine_scene_t scene;
    // Volume 1 holds the store and volume 0 is the source. This is a copy, so the change takes
    // effect only through update_volume().
    auto store = machine::volumes()[1];
    const auto used = machine::volumes()[0].total_bytes - machine::volumes()[0].free_bytes;
    store.free_bytes = used + 0x80000000ull + extra;
    machine::update_volume(store);
    const auto run = scene.run_agent();
    EXPECT_EQ(extra ? "" : "STORE_SPACE_LOW", code_of(run.err));
    EXPECT_EQ(extra ? 0 : endless_wait_exit, run.exit_code);
  }
}

namespace {
  /// One way for a run to fail: what changes the scene, and the code expected.
  struct failure_case_t {
    const char *name;
    std::function<void(machine_scene_t &)> arrange;
    const char *code;
    bool state_known;  ///< the failure comes after the state file was found
    // The normal command line, used by each case that does not give its own.
    std::vector<std::string> arguments = {"--run", install_id};
  };

  // Copies the state file to the same relative path on another volume. The agent then finds two
  // candidates for one install id and must not choose between them.
  void add_second_state(machine_scene_t &scene, char letter) {
    const auto folder = machine::add_volume(scene.volume("{a0000000-0000-4000-8000-0000000000e0}", letter, "{e0000000-0000-4000-8000-0000000000e0}", 9000000));
    fs::create_directories(folder / "VendrakelImage" / install_id);
    fs::copy_file(scene.state_path(), folder / "VendrakelImage" / install_id / "state.ini");
  }
}  // namespace

TEST(restoreagent_run, each_failure_reports_its_code_and_waits_in_the_dialog) {
  // The agent must refuse an id in capitals instead of treating it as the same id.
  const std::string upper_id = "{6F1C2B3A-4D5E-4F60-8A7B-9C0D1E2F3A4B}";
  // The rows go from refusals before the search for the state file, through the search itself, to
  // failures during the job. The size case differs by a single byte from 107374182400, which is
  // 100 GiB, so the comparison has to be exact.
  const failure_case_t cases[] = {
    {"not in windows pe", [](machine_scene_t &) { machine::set_winpe(false); }, "WINRE_REQUIRED", false},
    {"upper-case install id", [](machine_scene_t &) {}, "INSTALL_ID_REQUIRED", false, {"--run", upper_id}},
    {"missing install id", [](machine_scene_t &) {}, "INSTALL_ID_REQUIRED", false, {"--run"}},
    {"other option", [](machine_scene_t &) {}, "INSTALL_ID_REQUIRED", false, {"--go", install_id}},
    {"two state files", [](machine_scene_t &scene) { add_second_state(scene, 'E'); }, "INSTALL_NOT_UNIQUE", false},
    {"state file only on X:", [](machine_scene_t &scene) {
       const auto ram_drive_folder = machine::sandbox() / "x" / "VendrakelImage" / install_id;
       fs::create_directories(ram_drive_folder);
       fs::rename(scene.state_path(), ram_drive_folder / "state.ini"); }, "INSTALL_NOT_UNIQUE", false},
    {"state file of another id", [](machine_scene_t &scene) { replace_in_state(scene, std::string("id=") + install_id, "id={6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4c}"); }, "INSTALL_NOT_UNIQUE", false},
    {"unknown action", [](machine_scene_t &scene) { replace_in_state(scene, "action=capture", "action=format"); }, "NO_PENDING_JOB", true},
    {"bad token", [](machine_scene_t &scene) { replace_in_state(scene, job_token, "{0A0B0C0D-1111-4222-8333-444455556666}"); }, "JOB_TOKEN", true},
    {"unknown status", [](machine_scene_t &scene) { replace_in_state(scene, "status=pending", "status=done"); }, "JOB_NOT_PENDING", true},
    {"store is the source", [](machine_scene_t &scene) { replace_in_state(scene, std::string("store=") + store_id, std::string("store=") + source_id); }, "STORE_TARGET_COLLISION", true},
    {"source resized", [](machine_scene_t &scene) { replace_in_state(scene, "sourceSize=107374182400", "sourceSize=107374182401"); }, "TARGET_SIZE_CHANGED", true},
    {"source not ntfs", [](machine_scene_t &) { auto source = machine::volumes()[0]; source.file_system = "FAT32"; machine::update_volume(source); }, "NTFS_REQUIRED", true},
    {"no windows on the source", [](machine_scene_t &scene) { fs::remove_all(scene.source_folder() / "Windows"); }, "REPARSE_OR_MISSING", true},
    {"state folder is a link", [](machine_scene_t &scene) {
       fs::rename(scene.store_folder() / "VendrakelImage", scene.store_folder() / "real");
       fs::create_directory_symlink(scene.store_folder() / "real", scene.store_folder() / "VendrakelImage"); }, "REPARSE_OR_MISSING", true},
    {"dism fails", [](machine_scene_t &) { machine::set_tool_exit_code("dism.exe", 5); }, "CHILD_FAILED", true},
    {"an allocation fails", [](machine_scene_t &) { machine::throw_bad_alloc_next("CoCreateGuid"); }, "INTERNAL_ERROR", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    machine_scene_t scene;
    c.arrange(scene);
    // Asked after the scene was changed: one case moves the file to the RAM drive, while another
    // turns its folder into a link through which the file can still be reached.
    const bool state_exists = fs::exists(scene.state_path());
    const auto run = scene.run_agent(c.arguments);
    EXPECT_EQ(endless_wait_exit, run.exit_code);
    EXPECT_EQ(c.code, code_of(run.err));
    EXPECT_EQ('\n', run.err.empty() ? 0 : run.err.back());
    EXPECT_EQ("", run.out);
    // Drops the final line break, because the state file and the dialog carry the message without
    // it. With empty text, size() - 1 wraps to the largest value and substr() still returns an
    // empty string.
    const auto error_text = run.err.substr(0, run.err.size() - 1);
    if (state_exists) {
      // Once the state file is known, the error is recorded there; before that the agent has no
      // file it may write to, and the value must stay empty.
      EXPECT_EQ(c.state_known ? error_text : "", state_value(scene.state_path(), "lastError"));
    }
    EXPECT_FALSE(fs::exists(scene.state_path().string() + ".journal"));
    const auto dialogs = machine::dialogs();
    ASSERT_EQ(1u, dialogs.size());
    EXPECT_EQ("Vendrakel Restore", dialogs[0].caption);
    // MB_RETRYCANCEL is 0x5 and MB_ICONERROR is 0x10, which together make 0x15.
    EXPECT_EQ(0x15u, dialogs[0].flags);
    EXPECT_EQ(0u, dialogs[0].text.find("Recovery stopped safely. Error: " + error_text + "\n\n"));
    EXPECT_NE(std::string::npos, dialogs[0].text.find("The target has not been formatted by this attempt."));
    // Cancel: no reboot is requested.
    for (const auto &line : machine::tool_runs()) {
      EXPECT_EQ(std::string::npos, line.find("wpeutil")) << line;
    }
  }
}

TEST(restoreagent_run, failure_after_the_format_says_so_and_retry_requests_a_reboot) {
  machine_scene_t scene;
  // A capture comes first, because the reset needs a recorded image and digest to get as far as
  // the format.
  ASSERT_EQ(0, scene.run_agent().exit_code);
  replace_in_state(scene, "action=capture", "action=reset");
  replace_in_state(scene, "status=complete", "status=pending");
  // Diskpart reports a failure, so the agent cannot know how much of the partition is left.
  machine::set_tool_exit_code("diskpart.exe", 1);
  machine::set_message_box_answer(4);  // IDRETRY
  const auto first = machine::tool_runs().size();
  const auto run = scene.run_agent();
  EXPECT_EQ(endless_wait_exit, run.exit_code);
  EXPECT_EQ("CHILD_FAILED", code_of(run.err));
  // The phase is saved even though diskpart failed. This is what makes the dialog warn against
  // booting Windows, and what a resumed reset relies on.
  EXPECT_EQ("destructive", state_value(scene.state_path(), "phase"));
  // The status stays at running and not complete, so the next start takes the job up again.
  EXPECT_EQ("running", state_value(scene.state_path(), "status"));
  EXPECT_EQ(run.err.substr(0, run.err.size() - 1), state_value(scene.state_path(), "lastError"));
  const auto dialogs = machine::dialogs();
  ASSERT_EQ(1u, dialogs.size());
  EXPECT_NE(std::string::npos, dialogs[0].text.find("\nWindows restore is incomplete. Do not select normal Windows boot.\n\n"));
  const auto runs = runs_since(first);
  ASSERT_FALSE(runs.empty());
  // Retry asks for a reboot as the last command, and the line before it must not be a reboot as
  // well. The agent does not repeat the job within the same run.
  EXPECT_EQ(system32 + "wpeutil.exe\" reboot", runs.back());
  EXPECT_EQ(std::string::npos, runs[runs.size() - 2].find("wpeutil"));
}

namespace {
  /// A reset check's planted condition, the code it stops with and whether it stops after the format step.
  struct reset_check_case_t {
    const char *name;
    std::function<void(machine_scene_t &)> plant;
    const char *code;
    bool after_the_format = false;
  };

  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may have.
  std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
  }

  /// Sets an environment variable that the stand-in tools read, for one run.
  class planted_variable_t {
  public:
    // Keeps only the pointer to the name, so the name must outlive the object, as a string literal
    // does. A value that was already set is overwritten.
    explicit planted_variable_t(const char *name, const std::string &value):
        _name(name) {
      setenv(name, value.c_str(), 1);
    }

    ~planted_variable_t() {
      // Removes the variable instead of bringing back an earlier value.
      unsetenv(_name);
    }

    // A copy would remove the variable when it is destroyed, while the original still counts on
    // it.
    planted_variable_t(const planted_variable_t &) = delete;
    planted_variable_t &operator=(const planted_variable_t &) = delete;

  private:
    const char *_name;
  };
}  // namespace

TEST(restoreagent_run, each_reset_check_stops_the_reset_before_the_image_is_applied) {
  const std::string image_name = std::string("baseline-") + image_guid + ".wim";
  // Names and digests must match in their exact form: capitals are refused although they would
  // stand for the same value, and so is a digest of 63 digits instead of 64. The appended byte
  // leaves name and digest well formed, so only hashing the image can reveal it.
  const reset_check_case_t cases[] = {
    {"baseline guid in upper case", [&](machine_scene_t &scene) { replace_in_state(scene, "file=" + image_name, "file=baseline-" + upper(image_guid) + ".wim"); }, "BASELINE_NAME"},
    {"baseline not a wim file", [&](machine_scene_t &scene) { replace_in_state(scene, "file=" + image_name, "file=baseline-" + std::string(image_guid) + ".iso"); }, "BASELINE_NAME"},
    {"baseline name missing", [&](machine_scene_t &scene) { replace_in_state(scene, "file=" + image_name, "file="); }, "BASELINE_NAME"},
    {"digest in upper case", [](machine_scene_t &scene) {
       const auto digest = state_value(scene.state_path(), "sha256");
       replace_in_state(scene, "sha256=" + digest, "sha256=" + upper(digest)); }, "BASELINE_DIGEST"},
    {"digest one digit short", [](machine_scene_t &scene) {
       const auto digest = state_value(scene.state_path(), "sha256");
       replace_in_state(scene, "sha256=" + digest, "sha256=" + digest.substr(1)); }, "BASELINE_DIGEST"},
    {"image changed since the capture", [&](machine_scene_t &scene) { std::ofstream {scene.install_folder() / image_name, std::ios::binary | std::ios::app} << "x"; }, "BASELINE_CORRUPT"},
    {"source partition resized while the agent runs", [](machine_scene_t &) {}, "TARGET_CHANGED"},
    {"format left the windows folder", [](machine_scene_t &) {}, "FORMAT_NOT_CONFIRMED", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    machine_scene_t scene;
    machine::queue_guids({image_guid, script_guid});
    ASSERT_EQ(0, scene.run_agent().exit_code);
    replace_in_state(scene, "action=capture", "action=reset");
    replace_in_state(scene, "status=complete", "status=pending");
    c.plant(scene);
    // The two conditions that arise while the agent runs are planted in the stand-in tools.
    const std::string code = c.code;
    // Lives for one pass of the loop, so the variable is gone before the next case captures its
    // baseline.
    std::optional<planted_variable_t> planted;
    if (code == "TARGET_CHANGED") {
      // The size changes during the image query, after the agent's first look at the partition.
      // Only a second check before the format can notice it.
      planted.emplace("FAKE_PE_WIMINFO_RESIZES", source_volume);
    } else if (code == "FORMAT_NOT_CONFIRMED") {
      // Diskpart reports success without doing anything, so the Windows folder that remains is the
      // only sign that the format did not happen.
      planted.emplace("FAKE_PE_DISKPART_FORMATS_NOTHING", "1");
    }
    // Taken after the capture, so that only commands of the reset are examined below.
    const auto first = machine::tool_runs().size();

    const auto run = scene.run_agent();
    EXPECT_EQ(endless_wait_exit, run.exit_code);
    EXPECT_EQ(c.code, code_of(run.err));
    EXPECT_EQ("running", state_value(scene.state_path(), "status"));
    EXPECT_EQ(run.err.substr(0, run.err.size() - 1), state_value(scene.state_path(), "lastError"));
    // An empty phase proves that the agent stopped before it announced the format.
    EXPECT_EQ(c.after_the_format ? "destructive" : "", state_value(scene.state_path(), "phase"));
    EXPECT_FALSE(fs::exists(scene.state_path().string() + ".journal"));

    // Nothing was formatted or applied: the Windows partition is as it was.
    EXPECT_EQ("system hive", read_text(scene.source_folder() / "Windows" / "System32" / "config" / "SYSTEM"));
    EXPECT_EQ("explorer", read_text(scene.source_folder() / "Windows" / "explorer.exe"));
    std::size_t format_runs = 0;
    for (const auto &line : runs_since(first)) {
      EXPECT_EQ(std::string::npos, line.find("/Apply-Image")) << line;
      // The comparison adds 1 for each diskpart line and 0 for the others.
      format_runs += line.find("diskpart.exe") != std::string::npos;
    }
    EXPECT_EQ(c.after_the_format ? 1u : 0u, format_runs);
    // The script file appears only when the agent reaches the format step, so a check that stops
    // earlier leaves none behind.
    EXPECT_EQ(c.after_the_format, fs::exists(scene.install_folder() / (std::string("format-") + script_guid + ".txt")));
    const auto dialogs = machine::dialogs();
    ASSERT_EQ(1u, dialogs.size());
    EXPECT_NE(std::string::npos, dialogs[0].text.find(c.after_the_format ? "Windows restore is incomplete." : "The target has not been formatted by this attempt.")) << dialogs[0].text;
  }
}
