/**
 * @file src/platform/windows/host_services/nvprefs_interface.cpp
 * @brief The profile manager's sequences over the DRS session and the undo file.
 */
#include "src/platform/windows/host_services/nvprefs_interface.h"

#include <filesystem>
#include <optional>

#include <windows.h>

#include "src/core/logging.h"
#include "src/platform/windows/file/wide_path.h"
#include "src/platform/windows/host_services/driver_settings.h"
#include "src/platform/windows/host_services/undo_file.h"
#include "src/platform/windows/file/wide.h"

namespace nvprefs {
  namespace {
    constexpr DWORD program_data_buffer_length = MAX_PATH;

    wide_path_t wide_of(const std::filesystem::path &path) {
      const auto utf8 = path.u8string();
      return platf::file_paths::to_wide(std::string(utf8.begin(), utf8.end()));
    }

    /** The ProgramData folder; empty when the variable is missing, too long or not a folder. */
    std::optional<std::filesystem::path> program_data_folder() {
      WCHAR buffer[program_data_buffer_length] {};
      const auto length = GetEnvironmentVariableW(LV_WIDE("ProgramData"), buffer, program_data_buffer_length);
      if (length == 0 || length >= program_data_buffer_length) {
        return std::nullopt;
      }
      const auto attributes = GetFileAttributesW(buffer);
      if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::nullopt;
      }
      return std::filesystem::path(buffer);
    }
  }  // namespace

  struct profile_manager::state_t {
    bool loaded = false;
    drs_session_t session;
    wide_path_t undo_folder_path;
    wide_path_t undo_file_path;
    std::optional<undo_record_t> undo_record;
    std::optional<undo_store_t> undo_store;
  };

  profile_manager::profile_manager():
      state_ {std::make_unique<state_t>()} {
  }

  profile_manager::~profile_manager() {
    if (holds_undo_file() && load()) {
      revert_global_profile();
    }
    if (state_->loaded) {
      state_->session.destroy();
      state_->loaded = false;
    }
  }

  bool profile_manager::load() {
    if (state_->loaded) {
      return true;
    }
    const auto program_data = program_data_folder();
    if (!program_data) {
      BOOST_LOG(error) << "nvprefs: Missing or malformed %ProgramData% environment variable";
      return false;
    }
    const auto folder = *program_data / "Lumivane";
    state_->undo_folder_path = wide_of(folder);
    state_->undo_file_path = wide_of(folder / "nvprefs_undo.json");
    state_->loaded = state_->session.init();
    return state_->loaded;
  }

  void profile_manager::unload() {
    if (state_->loaded) {
      state_->session.destroy();
      state_->loaded = false;
    }
  }

  bool profile_manager::restore_and_remove_undo_file() {
    if (!state_->loaded) {
      return false;
    }
    bool other_failure = false;
    // A folder that is a link could lead the system account anywhere.
    auto store = is_reparse_point(state_->undo_folder_path) ? (other_failure = true, std::nullopt) : undo_store_t::open(state_->undo_file_path, other_failure);
    if (!store) {
      if (!other_failure) {
        return true;
      }
      BOOST_LOG(error) << "nvprefs: Couldn't open undo file from previous improper termination, or confirm that there's no such file";
      return false;
    }
    BOOST_LOG(info) << "nvprefs: Opened undo file from previous improper termination";

    if (auto record = store->read_record(); !record) {
      BOOST_LOG(error) << "nvprefs: Coulnd't read undo file, deleting the file anyway";
    }
    else if (state_->session.revert_global_to_undo(*record) && state_->session.save_settings()) {
      BOOST_LOG(info) << "nvprefs: Restored global profile settings from undo file - deleting the file";
    }
    else {
      BOOST_LOG(error) << "nvprefs: Failed to restore global profile settings from undo file, deleting the file anyway";
    }

    if (!store->remove()) {
      BOOST_LOG(error) << "nvprefs: Couldn't delete undo file";
      return false;
    }
    return true;
  }

  bool profile_manager::tune_application_profile() {
    if (!state_->loaded) {
      return false;
    }
    bool modified = false;
    if (!state_->session.tune_application(modified)) {
      BOOST_LOG(error) << "nvprefs: Failed to modify application profile settings";
      return false;
    }
    if (!modified) {
      BOOST_LOG(info) << "nvprefs: No need to modify application profile settings";
      return true;
    }
    if (!state_->session.save_settings()) {
      BOOST_LOG(error) << "nvprefs: Couldn't save application profile settings";
      return false;
    }
    BOOST_LOG(info) << "nvprefs: Modified application profile settings";
    return true;
  }

  bool profile_manager::tune_global_profile() {
    if (!state_->loaded) {
      return false;
    }
    std::optional<undo_record_t> new_record;
    if (!state_->session.tune_global(new_record)) {
      BOOST_LOG(error) << "nvprefs: Couldn't modify global profile settings";
      return false;
    }
    if (!new_record) {
      BOOST_LOG(info) << "nvprefs: No need to modify global profile settings";
      return true;
    }

    if (!holds_undo_file()) {
      if (!CreateDirectoryW(state_->undo_folder_path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        BOOST_LOG(error) << "nvprefs: Couldn't create undo folder";
        state_->session.load_settings();
        return false;
      }
      if (is_reparse_point(state_->undo_folder_path)) {
        BOOST_LOG(error) << "nvprefs: Undo folder is a reparse point, refusing to use it";
        state_->session.load_settings();
        return false;
      }
      state_->undo_store = undo_store_t::create(state_->undo_file_path);
      if (!state_->undo_store) {
        BOOST_LOG(error) << "nvprefs: Couldn't create undo file";
        state_->session.load_settings();
        return false;
      }
    }

    const auto record_in_force = state_->undo_record;
    if (state_->undo_record) {
      state_->undo_record->merge(*new_record);
    }
    else {
      state_->undo_record = new_record;
    }

    if (state_->undo_store->write_record(*state_->undo_record)) {
      if (state_->session.save_settings()) {
        return true;
      }
      BOOST_LOG(error) << "nvprefs: Couldn't save global profile settings";
      state_->session.load_settings();
      return false;
    }

    if (record_in_force && holds_undo_file()) {
      // The file still holds the record of the change saved earlier, which
      // stays in force: deleting it would lose the way back.
      BOOST_LOG(error) << "nvprefs: Couldn't write to undo file - keeping the previous record";
      state_->undo_record = record_in_force;
      state_->session.load_settings();
      return false;
    }
    BOOST_LOG(error) << "nvprefs: Couldn't write to undo file - deleting the file";
    if (state_->undo_store->remove()) {
      state_->undo_store.reset();
      state_->undo_record.reset();
    }
    else {
      BOOST_LOG(error) << "nvprefs: Couldn't delete undo file";
    }
    state_->session.load_settings();
    return false;
  }

  bool profile_manager::holds_undo_file() const {
    return state_->undo_store && state_->undo_store->holds_file();
  }

  bool profile_manager::revert_global_profile() {
    if (!state_->loaded || !state_->undo_record || !holds_undo_file()) {
      return false;
    }
    if (!state_->session.revert_global_to_undo(*state_->undo_record) || !state_->session.save_settings()) {
      BOOST_LOG(error) << "nvprefs: Couldn't restore global profile settings";
      return false;
    }
    if (!state_->undo_store->remove()) {
      BOOST_LOG(error) << "nvprefs: Couldn't delete undo file";
      return false;
    }
    state_->undo_record.reset();
    state_->undo_store.reset();
    return true;
  }

  profile_manager &host_profile_manager() {
    static profile_manager manager;
    return manager;
  }
}  // namespace nvprefs
