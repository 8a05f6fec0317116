/**
 * @file src/platform/windows/host_services/undo_file.h
 * @brief The undo file on disk, held open with share mode 0 while the
 *        change it records is in force.
 */
#pragma once

#include <optional>
#include <string>

#include <windows.h>

#include "src/platform/windows/host_services/undo_data.h"

namespace nvprefs {
  /** A Windows path in UTF-16. */
  using wide_path_t = std::basic_string<WCHAR>;

  /**
   * True when the path is a reparse point (a link or junction): the host
   * runs as the system account in a folder users may write, and follows none.
   */
  bool is_reparse_point(const wide_path_t &path);

  /**
   * Owns one open handle of the undo file. Movable, not copyable; no lock
   * (one thread at a time). A store without a file fails every operation at
   * once without a system call. Destroying it closes the handle; the file
   * stays unless it was marked for deletion.
   */
  class undo_store_t {
  public:
    undo_store_t(undo_store_t &&other) noexcept;
    undo_store_t &operator=(undo_store_t &&other) noexcept;
    undo_store_t(const undo_store_t &) = delete;
    undo_store_t &operator=(const undo_store_t &) = delete;
    ~undo_store_t();

    /**
     * Opens an existing undo file for reading and deletion, and removes a
     * temporary file that an interrupted write left beside it. A reparse
     * point is refused. Logs nothing.
     * @param other_failure Set when it failed for another reason than a
     *        missing file or folder.
     */
    static std::optional<undo_store_t> open(const wide_path_t &path, bool &other_failure);

    /**
     * Creates a new, empty undo file that the local Users group may read,
     * write and delete (a failure to grant that is logged and the store
     * returned anyway). Empty when the file exists or cannot be made.
     */
    static std::optional<undo_store_t> create(const wide_path_t &path);

    /** Deletes the held file as its handle closes; false (handle kept) when it cannot be marked. */
    bool remove();

    /**
     * Replaces the file's content with the record, atomically: the text goes
     * into a temporary file beside it, which then replaces the undo file;
     * the store holds the new file afterwards. On failure the old record
     * stays on disk.
     */
    bool write_record(const undo_record_t &record);

    /** The record in the file; empty after an error line when it cannot be read or parsed. */
    std::optional<undo_record_t> read_record();

    /** True while the store holds the file open. */
    bool holds_file() const;

  private:
    undo_store_t(HANDLE handle, wide_path_t path);
    void close();

    HANDLE handle_;
    wide_path_t path_;
  };
}  // namespace nvprefs
