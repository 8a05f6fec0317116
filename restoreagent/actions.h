/**
 * @file restoreagent/actions.h
 * @brief The job's three actions (capture, reset, probe), the new files
 *        they write and the digest of an image.
 */
#pragma once

#include <string>

#include "restoreagent/partitions.h"
#include "restoreagent/wide_text.h"

namespace restoreagent {

  /// What the program entry found for the job; the failure path reads the
  /// state path (empty until found), the action and the destructive flag.
  struct job_t {
    wide_text_t state_path;
    wide_text_t install_folder;
    wide_text_t action;
    partition_record source;
    partition_record store;
    wide_text_t bcd_store;
    bool destructive = false;  ///< set once the reset committed phase "destructive"
  };

  /// Creates the file (it must not exist) with exactly `content`, flushed;
  /// raises FILE_EXISTS_OR_UNWRITABLE or FILE_WRITE.
  void write_new_file(const wide_text_t &path, const std::string &content);

  /// SHA-256 of the file as 64 lower-case hexadecimal digits.
  std::string sha256_file(const wide_text_t &path);

  /// Runs the job's action after its status became "running": capture,
  /// reset or probe.
  void run_action(job_t &job);

}  // namespace restoreagent
