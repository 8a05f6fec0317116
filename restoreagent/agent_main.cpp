/**
 * @file restoreagent/agent_main.cpp
 * @brief The recovery agent's entry: checks the command line and the job
 *        recorded for the install id, runs the action, restores the boot
 *        default and reboots; or stops in the failure path.
 */
#include <cstdio>
#include <vector>

#include <windows.h>

#include "restoreagent/actions.h"
#include "restoreagent/agent_error.h"
#include "restoreagent/boot_config.h"
#include "restoreagent/failure_path.h"
#include "restoreagent/job_support.h"
#include "restoreagent/partitions.h"
#include "restoreagent/state_file.h"
#include "restoreagent/tool_runner.h"

namespace restoreagent {
  namespace {
    constexpr const WCHAR *install_section = RA_WIDE("install");
    constexpr const WCHAR *job_section = RA_WIDE("job");
    constexpr const WCHAR *windows_hive = RA_WIDE("Windows\\System32\\config\\SYSTEM");

    // The count is tested first, so the arguments are read only when both exist.
    wide_text_t install_id_from(int argc, WCHAR *argv[]) {
      const bool well_formed = argc == 3 && wide_text_t(argv[1]) == RA_WIDE("--run") && is_guid_id(argv[2]);
      check_or_throw(well_formed, "INSTALL_ID_REQUIRED");
      return argv[2];
    }

    /// The single state file on C: to Z: (not X:) that carries the install id.
    wide_text_t find_state_file(const wide_text_t &install_id) {
      std::vector<wide_text_t> candidates;
      for (WCHAR letter = 'C'; letter <= 'Z'; ++letter) {
        if (!is_scanned_letter(letter)) {
          continue;
        }
        const auto path = wide_text_t(1, letter) + RA_WIDE(":\\VendrakelImage\\") + install_id + RA_WIDE("\\state.ini");
        // The folder name alone is not enough: the id inside the file must match as well. The file
        // is read only if it exists.
        if (path_exists(path) && ini_get(path, install_section, RA_WIDE("id")) == install_id) {
          candidates.push_back(path);
        }
      }
      // None and several both stop the run. With copies on D: and E:, for instance, nothing here
      // could tell which one describes this machine.
      check_or_throw(candidates.size() == 1, "INSTALL_NOT_UNIQUE");
      return candidates.front();
    }

    // Drops the last backslash and what follows: "D:\VendrakelImage\{id}\state.ini" gives the
    // install folder, and a second call gives "D:\VendrakelImage". Text without a backslash comes
    // back whole.
    wide_text_t parent_folder(const wide_text_t &path) {
      return path.substr(0, path.find_last_of(RA_WIDE('\\')));
    }

    bool is_known_action(const wide_text_t &action) {
      return action == RA_WIDE("capture") || action == RA_WIDE("reset") || action == RA_WIDE("probe");
    }

    // "running" is accepted so that a run cut short can be started again, and "complete" so that a
    // finished one can still restore the boot default and reboot.
    bool is_known_status(const wide_text_t &status) {
      return status == RA_WIDE("pending") || status == RA_WIDE("running") || status == RA_WIDE("complete");
    }

    void check_windows_installation(const wide_text_t &source_root) {
      require_ntfs(source_root);
      require_real_path(source_root + RA_WIDE("Windows"));
      require_real_path(source_root + windows_hive);
    }

    // Call it last, after the boot default is restored. The flush puts the line out before the
    // reboot can end the process with it still buffered.
    void finish(const job_t &job) {
      std::printf("VENDRAKEL_IMAGE_COMPLETE %s\n", narrow(job.action).c_str());
      std::fflush(stdout);
      run_system_tool(RA_WIDE("wpeutil.exe"), RA_WIDE("reboot"));
    }

    // Fills the job step by step, so that after a throw the caller still has what was found so
    // far. All checks of the job and its partitions come before the first status change and before
    // any action.
    int run_job(job_t &job, int argc, WCHAR *argv[]) {
      require_winpe();
      const auto install_id = install_id_from(argc, argv);
      job.state_path = find_state_file(install_id);
      job.install_folder = parent_folder(job.state_path);
      require_real_path(job.state_path);
      require_real_path(job.install_folder);
      require_real_path(parent_folder(job.install_folder));

      job.action = ini_get(job.state_path, job_section, RA_WIDE("action"));
      check_or_throw(is_known_action(job.action), "NO_PENDING_JOB");
      const auto status = ini_get(job.state_path, job_section, RA_WIDE("status"));
      // Only the token's form is checked; it is not compared with anything here.
      check_or_throw(is_guid_id(ini_get(job.state_path, job_section, RA_WIDE("token"))), "JOB_TOKEN");
      check_or_throw(is_known_status(status), "JOB_NOT_PENDING");

      job.source = find_partition(ini_get(job.state_path, install_section, RA_WIDE("source")));
      job.store = find_partition(ini_get(job.state_path, install_section, RA_WIDE("store")));
      // A reset formats the source, so it must not be the partition holding the image. The state
      // file must also lie on the recorded store, which rules out a copy found on another drive.
      check_or_throw(job.source.partition_id != job.store.partition_id && job.state_path.front() == job.store.root.front(), "STORE_TARGET_COLLISION");
      // Compared as decimal text with the length in bytes, so a partition resized since the size
      // was recorded stops the job.
      check_or_throw(ini_get(job.state_path, install_section, RA_WIDE("sourceSize")) == widen(std::to_string(job.source.length)), "TARGET_SIZE_CHANGED");
      require_ntfs(job.store.root);
      job.bcd_store = locate_bcd_store(job.state_path, job.source.disk_number);

      // An earlier run finished the action but may have stopped before the reboot. Only the
      // closing steps are repeated, so a completed reset does not format the source a second time.
      if (status == RA_WIDE("complete")) {
        require_real_path(job.source.root + windows_hive);
        set_boot_default(job.state_path, job.bcd_store, false);
        finish(job);
        return 0;
      }
      // True when an earlier reset got as far as the format. The source may then be empty or
      // half-applied, so requiring a Windows installation would block the very run that can
      // complete it.
      job.destructive = job.action == RA_WIDE("reset") && ini_get(job.state_path, job_section, RA_WIDE("phase")) == RA_WIDE("destructive");
      if (!job.destructive) {
        check_windows_installation(job.source.root);
      }
      // Committed before the action starts, so an interruption leaves "running" rather than
      // "pending" in the state file.
      ini_set_journaled(job.state_path, job_section, RA_WIDE("status"), RA_WIDE("running"));
      run_action(job);
      set_boot_default(job.state_path, job.bcd_store, false);
      finish(job);
      return 0;
    }
  }  // namespace
}  // namespace restoreagent

// The job lives outside the try block so that both handlers can pass on the state path and
// destructive flag as they stood at the throw. The value 1 is returned only if the failure path
// itself returns.
int wmain(int argc, WCHAR *argv[]) {
  restoreagent::job_t job;
  try {
    return restoreagent::run_job(job, argc, argv);
  } catch (const restoreagent::agent_error_t &error) {
    restoreagent::run_failure_path(error.what(), job.state_path, job.destructive);
  } catch (...) {
    // Anything else (an allocation, a standard library error) stops the run
    // the same way: recorded, shown, and the machine left as it is.
    restoreagent::run_failure_path(restoreagent::error_text_of("INTERNAL_ERROR"), job.state_path, job.destructive);
  }
  return 1;
}
