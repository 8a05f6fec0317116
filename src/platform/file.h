/**
 * @file src/platform/file.h
 * @brief Replacing a file atomically: the new content goes to a temporary
 *        file in the target's folder, which is renamed over the target only
 *        once all of it is on the disk. And a lock, through a lock file,
 *        that processes sharing a file hold around each rewrite of it.
 *
 * A reader sees the old file or the new one, never a mix; a failed write
 * leaves the old file as it was and no temporary file behind. A new file is
 * readable and writable by its owner only; a replaced file keeps the access
 * it had, so a rewrite never widens it.
 *
 * Paths are UTF-8. Nothing here logs: failures are returned, with the
 * platform's error code, for the caller to report.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace platf {
  /**
   * @brief One replacement of a file, written in pieces.
   *
   * Open it beside the target, `write` the content, then `commit`. Destroying
   * it uncommitted discards the temporary file. One thread at a time.
   */
  class atomic_file_t {
  public:
    /**
     * @brief Create the temporary file beside `target_path`.
     *
     * Check `is_open()`: it is false when the folder is missing or not
     * writable, or the path is not valid UTF-8.
     */
    explicit atomic_file_t(const std::string &target_path);
    ~atomic_file_t();

    atomic_file_t(const atomic_file_t &) = delete;
    atomic_file_t &operator=(const atomic_file_t &) = delete;

    /** True while the temporary file is open: from a successful open until commit or a failure. */
    bool is_open() const;

    /** Append bytes. On false the replacement has failed: the temporary file is gone. */
    bool write(std::string_view bytes);

    /**
     * @brief Put the content on the disk and rename it over the target.
     * @return true when the target now holds exactly what was written; on
     *         false the target is untouched and the temporary file is gone.
     */
    bool commit();

    /** The platform error (a Windows error code) of the step that failed; 0 while none has. */
    std::uint32_t error_code() const;

  private:
    struct state_t;
    std::unique_ptr<state_t> state;
  };

  /**
   * @brief Replace a file's content in one step, as `atomic_file_t` does.
   * @return true when the target holds `content`; false (target untouched)
   *         otherwise.
   */
  bool write_file_atomically(const std::string &target_path, std::string_view content);

  /**
   * @brief An exclusive lock through a lock file, held from construction
   *        until destruction.
   *
   * It excludes every other holder of the same lock file: in other
   * processes, and in this one through another object. Writers that read a
   * file, change it and replace it hold it from the read to the replacement,
   * so none of them loses another's change. The lock file is created (owner
   * only) when missing and stays; the operating system releases the lock
   * when the holder ends, however it ends.
   *
   * The wait for a lock held elsewhere has no limit: holders keep it only
   * for one short rewrite.
   */
  class file_lock_t {
  public:
    /** Wait for the lock of `lock_path`; check `is_locked()`. */
    explicit file_lock_t(const std::string &lock_path);
    ~file_lock_t();

    file_lock_t(const file_lock_t &) = delete;
    file_lock_t &operator=(const file_lock_t &) = delete;

    /** False when the lock file could not be opened or created, or the lock not taken. */
    bool is_locked() const;

    /** The platform error (a Windows error code) of the failed step; 0 when locked. */
    std::uint32_t error_code() const;

  private:
    struct state_t;
    std::unique_ptr<state_t> state;
  };
}  // namespace platf
