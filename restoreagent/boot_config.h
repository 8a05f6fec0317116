/**
 * @file restoreagent/boot_config.h
 * @brief The machine's BCD store (on the active MBR boot partition or the
 *        EFI system partition) and the default boot entry set with bcdedit.
 */
#pragma once

#include "restoreagent/wide_text.h"

namespace restoreagent {

  /// The BCD store's path for the Windows partition on `source_disk`,
  /// giving its volume a drive letter when it has none (a letter from D:
  /// for the MBR boot partition, S: through mountvol for the EFI system
  /// partition), which stays for the rest of the run.
  wide_text_t locate_bcd_store(const wide_text_t &state_path, DWORD source_disk);

  /// Makes the install's loader entry the default with a 5-second menu
  /// while the job runs (`job_running`), else its default loader entry with
  /// its bootTimeout. Raises BOOT_METADATA for malformed values.
  void set_boot_default(const wide_text_t &state_path, const wide_text_t &bcd_store, bool job_running);

}  // namespace restoreagent
