/**
 * @file winsim/src/machine/model.cpp
 * @brief The machine model's sandbox, its state file and its control calls.
 */
#include "machine/model.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>

#include <unistd.h>

#include "core/failures.h"
#include "strings/utf.h"

namespace fs = std::filesystem;

namespace winsim::machine {
  namespace {
    // Keeps a simulated Windows machine as one JSON document in a sandbox folder that an
    // environment variable names, so child processes that inherit the variable see the same disks,
    // volumes and settings. create() has to run first: it makes the folders, sets the variable and
    // writes the first state. After that, setters go through change_state(), which loads the
    // document, edits it and saves it, while queries load a fresh copy. Without a readable
    // document, setters change nothing and queries give empty or default results. The path helpers
    // turn drive-letter and volume GUID paths into folders below the sandbox.
    constexpr const char *sandbox_variable = "WINSIM_MACHINE";

    fs::path state_file() {
      return sandbox() / "machine.json";
    }

    // Unsetting the variable is enough to make active() false, after which load() gives nothing.
    // The sandbox's files stay on disk.
    void forget_model() {
      ::unsetenv(sandbox_variable);
    }

    void register_model_reset() {
      core::register_reset(forget_model);
    }

    // The keys must match those that volume_from_json reads. A letter of 0 is stored as an empty
    // string, not as a NUL character.
    nlohmann::json volume_to_json(const volume_t &volume) {
      return {
        {"guid", volume.guid},
        {"letter", volume.letter ? std::string(1, volume.letter) : std::string {}},
        {"disk", volume.disk},
        {"extents", volume.extents},
        {"file_system", volume.file_system},
        {"partition_type", volume.partition_type},
        {"partition_id", volume.partition_id},
        {"mbr_type", volume.mbr_type},
        {"boot_indicator", volume.boot_indicator},
        {"logical", volume.logical},
        {"offset", volume.offset},
        {"length", volume.length},
        {"total_bytes", volume.total_bytes},
        {"free_bytes", volume.free_bytes},
      };
    }

    // Each inner pair starts with a string, which makes the JSON library build an object and not
    // an array of arrays.
    nlohmann::json disk_to_json(const disk_t &disk) {
      return {{"number", disk.number}, {"bus_type", disk.bus_type}, {"gpt", disk.gpt}, {"signature", disk.signature}};
    }

    /// Applies `change` to the model's state and writes it back; nothing
    /// without a model.
    template <class change_t>
    void change_state(change_t change) {
      // No copy is kept in memory between calls, so changes that another process saved earlier are
      // carried along.
      auto state = load();
      if (!state) {
        return;
      }
      change(*state);
      save(*state);
    }

    // Shifts only ASCII a to z, so u'c' gives 'C'. Callers test is_drive_letter first, which keeps
    // the narrowing to char lossless.
    char upper_letter(char16_t letter) {
      return letter >= u'a' && letter <= u'z' ? static_cast<char>(letter - u'a' + 'A') : static_cast<char>(letter);
    }

    bool is_drive_letter(char16_t letter) {
      return (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
    }

    // Working on UTF-8 bytes is sound here: every byte of a multi-byte character is 0x80 or above,
    // so none can equal a backslash.
    std::string slashes_for_backslashes(std::string path) {
      for (auto &character : path) {
        if (character == '\\') {
          character = '/';
        }
      }
      return path;
    }

    /// The folder that a drive letter names: X: is the RAM drive.
    fs::path letter_folder(char letter) {
      // Tested before the volume lookup, because X: has no entry of its own in the volume list.
      if (letter == 'X') {
        return sandbox() / "x";
      }
      if (auto volume = volume_by_letter(letter)) {
        return volume_folder(volume->guid);
      }
      // create() does not make this folder. The path stays inside the sandbox instead of pointing
      // at a host file.
      return sandbox() / "no-volume" / std::string(1, letter);
    }

    // Stops before the brace, so the text after these 10 characters starts with the GUID's own
    // '{'.
    constexpr std::u16string_view volume_prefix = u"\\\\?\\Volume";
  }  // namespace

  std::optional<nlohmann::json> load() {
    if (!active()) {
      return std::nullopt;
    }
    std::ifstream file {state_file()};
    // With exceptions turned off, bad JSON gives a discarded value, which becomes an empty result
    // below. A file that vanished after the active() test ends the same way.
    auto state = nlohmann::json::parse(file, nullptr, false);
    if (state.is_discarded()) {
      return std::nullopt;
    }
    return state;
  }

  // The process id in the temporary name keeps two processes that save at once out of each other's
  // file. It lies in the target's folder, so the rename stays within one file system.
  void save(const nlohmann::json &state) {
    // Written beside and renamed over, so a process reading it never sees half.
    const auto temporary = state_file().string() + "." + std::to_string(::getpid());
    {
      // The inner scope closes and flushes the stream before the rename. Otherwise the renamed
      // file could still lack its last bytes.
      std::ofstream file {temporary, std::ios::trunc};
      file << state.dump(1);
    }
    fs::rename(temporary, state_file());
  }

  // at() throws when a key is missing, so an incomplete entry is not filled up with defaults.
  volume_t volume_from_json(const nlohmann::json &entry) {
    volume_t volume;
    volume.guid = entry.at("guid");
    const std::string letter = entry.at("letter");
    // An empty string means no drive letter. front() must not be called on it.
    volume.letter = letter.empty() ? 0 : letter.front();
    volume.disk = entry.at("disk");
    volume.extents = entry.at("extents");
    volume.file_system = entry.at("file_system");
    volume.partition_type = entry.at("partition_type");
    volume.partition_id = entry.at("partition_id");
    volume.mbr_type = entry.at("mbr_type");
    volume.boot_indicator = entry.at("boot_indicator");
    volume.logical = entry.at("logical");
    volume.offset = entry.at("offset");
    volume.length = entry.at("length");
    volume.total_bytes = entry.at("total_bytes");
    volume.free_bytes = entry.at("free_bytes");
    return volume;
  }

  // The comparison is exact, and the first match in list order wins. Passing 0 would match a
  // volume without a letter.
  std::optional<volume_t> volume_by_letter(char letter) {
    for (const auto &volume : volumes()) {
      if (volume.letter == letter) {
        return volume;
      }
    }
    return std::nullopt;
  }

  std::optional<volume_t> volume_by_guid(std::string_view guid) {
    for (const auto &volume : volumes()) {
      if (volume.guid == guid) {
        return volume;
      }
    }
    return std::nullopt;
  }

  std::optional<disk_t> disk_by_number(std::uint32_t number) {
    auto state = load();
    if (!state) {
      return std::nullopt;
    }
    for (const auto &entry : state->at("disks")) {
      // The values are passed by position, so their order has to follow disk_t's declaration.
      if (entry.at("number") == number) {
        return disk_t {entry.at("number"), entry.at("bus_type"), entry.at("gpt"), entry.at("signature")};
      }
    }
    return std::nullopt;
  }

  std::string guid_of_volume_path(std::u16string_view path) {
    if (!path.starts_with(volume_prefix)) {
      return {};
    }
    const auto rest = path.substr(volume_prefix.size());
    // For "\\?\Volume{ab}\dir", rest is "{ab}\dir", close is 3 and the result is "{ab}". What
    // stands between the braces is not checked here.
    const auto close = rest.find(u'}');
    if (rest.empty() || rest.front() != u'{' || close == std::u16string_view::npos) {
      return {};
    }
    return strings::to_utf8(rest.substr(0, close + 1));
  }

  // Only the start of the path counts, so "c:\dir" gives the volume of C: just as "C:" does.
  std::optional<volume_t> volume_of_root(std::u16string_view root) {
    if (auto guid = guid_of_volume_path(root); !guid.empty()) {
      return volume_by_guid(guid);
    }
    if (root.size() >= 2 && is_drive_letter(root[0]) && root[1] == u':') {
      return volume_by_letter(upper_letter(root[0]));
    }
    return std::nullopt;
  }

  void end_endless_wait_if_asked() {
    auto state = load();
    if (!state || !state->contains("infinite_sleep_exit_code")) {
      return;
    }
    // _exit skips the usual flush of stdio buffers, so output still waiting in them would be lost
    // without this call.
    std::fflush(nullptr);
    ::_exit(state->at("infinite_sleep_exit_code").get<int>());
  }

  // The order matters: save() finds its file through the variable and does not create folders. The
  // path is made absolute so that it still holds after a change of working directory.
  void create(const fs::path &sandbox_folder) {
    register_model_reset();
    fs::create_directories(sandbox_folder / "x" / "Windows" / "System32");
    fs::create_directories(sandbox_folder / "volumes");
    ::setenv(sandbox_variable, fs::absolute(sandbox_folder).c_str(), 1);
    // Readers use at() on these keys, so they must exist from the start. "utc", "throw_bad_alloc"
    // and "infinite_sleep_exit_code" are left out because their absence means that nothing was
    // asked for.
    nlohmann::json state = {
      {"winpe", true},
      {"disks", nlohmann::json::array()},
      {"volumes", nlohmann::json::array()},
      {"guids", nlohmann::json::array()},
      {"message_box_answer", 2},
      {"dialogs", nlohmann::json::array()},
      {"tool_exit_codes", nlohmann::json::object()},
      {"tool_runs", nlohmann::json::array()},
    };
    save(state);
  }

  // An unset or empty variable counts as no model, and so does a folder without its state file.
  bool active() {
    const char *folder = std::getenv(sandbox_variable);
    return folder && *folder && fs::exists(fs::path(folder) / "machine.json");
  }

  fs::path sandbox() {
    const char *folder = std::getenv(sandbox_variable);
    return folder ? fs::path(folder) : fs::path {};
  }

  void set_winpe(bool winpe) {
    change_state([&](nlohmann::json &state) { state["winpe"] = winpe; });
  }

  void add_disk(const disk_t &disk) {
    change_state([&](nlohmann::json &state) { state["disks"].push_back(disk_to_json(disk)); });
  }

  // Adds an entry without looking for an equal GUID. The returned folder is where native_path
  // sends paths on this volume.
  fs::path add_volume(const volume_t &volume) {
    change_state([&](nlohmann::json &state) { state["volumes"].push_back(volume_to_json(volume)); });
    const auto folder = volume_folder(volume.guid);
    fs::create_directories(folder);
    return folder;
  }

  // The GUID is the key and the rest of the entry is replaced as a whole. An unknown GUID leaves
  // the list as it was.
  void update_volume(const volume_t &volume) {
    change_state([&](nlohmann::json &state) {
      for (auto &entry : state["volumes"]) {
        if (entry.at("guid") == volume.guid) {
          entry = volume_to_json(volume);
        }
      }
    });
  }

  std::vector<volume_t> volumes() {
    std::vector<volume_t> result;
    if (auto state = load()) {
      for (const auto &entry : state->at("volumes")) {
        result.push_back(volume_from_json(entry));
      }
    }
    return result;
  }

  // A letter of 0 takes the drive letter away. Whether another volume already holds the letter is
  // for the caller to check, as SetVolumeMountPointW does.
  void set_letter(const std::string &guid, char letter) {
    if (auto volume = volume_by_guid(guid)) {
      volume->letter = letter;
      update_volume(*volume);
    }
  }

  fs::path volume_folder(const std::string &guid) {
    return sandbox() / "volumes" / guid;
  }

  // With C: on volume {g}, "C:\a\b" becomes "volumes/{g}/a/b" below the sandbox. Without a model,
  // or for a path of neither form, the text is only converted to UTF-8 and keeps its backslashes.
  std::string native_path(std::u16string_view windows_path) {
    if (!active()) {
      return strings::to_utf8(windows_path);
    }
    if (auto guid = guid_of_volume_path(windows_path); !guid.empty()) {
      // Relies on ASCII text in the GUID, where UTF-8 bytes and UTF-16 units count alike.
      const auto rest = windows_path.substr(volume_prefix.size() + guid.size());
      return volume_folder(guid).string() + slashes_for_backslashes(strings::to_utf8(rest));
    }
    if (windows_path.size() >= 2 && is_drive_letter(windows_path[0]) && windows_path[1] == u':') {
      auto rest = slashes_for_backslashes(strings::to_utf8(windows_path.substr(2)));
      // "C:dir" is read as "C:\dir", since no current folder per drive is kept. Without the slash,
      // "dir" would be glued to the folder's name.
      if (!rest.empty() && rest.front() != '/') {
        rest.insert(rest.begin(), '/');
      }
      return letter_folder(upper_letter(windows_path[0])).string() + rest;
    }
    return strings::to_utf8(windows_path);
  }

  fs::path system_folder() {
    return sandbox() / "x" / "Windows" / "System32";
  }

  // Appended at the end while CoCreateGuid takes from the front, so GUIDs come out in the order
  // given.
  void queue_guids(const std::vector<std::string> &guids) {
    change_state([&](nlohmann::json &state) {
      for (const auto &guid : guids) {
        state["guids"].push_back(guid);
      }
    });
  }

  // GetSystemTime reads this array by index, so the order of the six values is fixed.
  void set_utc(int year, int month, int day, int hour, int minute, int second) {
    change_state([&](nlohmann::json &state) { state["utc"] = {year, month, day, hour, minute, second}; });
  }

  void set_message_box_answer(int answer) {
    change_state([&](nlohmann::json &state) { state["message_box_answer"] = answer; });
  }

  std::vector<dialog_t> dialogs() {
    std::vector<dialog_t> result;
    if (auto state = load()) {
      for (const auto &entry : state->at("dialogs")) {
        result.push_back({entry.at("caption"), entry.at("text"), entry.at("flags")});
      }
    }
    return result;
  }

  void record_dialog(const dialog_t &dialog) {
    change_state([&](nlohmann::json &state) {
      state["dialogs"].push_back({{"caption", dialog.caption}, {"text", dialog.text}, {"flags", dialog.flags}});
    });
  }

  void set_infinite_sleep_exit_code(int exit_code) {
    change_state([&](nlohmann::json &state) { state["infinite_sleep_exit_code"] = exit_code; });
  }

  // Holds one name at a time; a second call replaces the first.
  void throw_bad_alloc_next(const std::string &function) {
    change_state([&](nlohmann::json &state) { state["throw_bad_alloc"] = function; });
  }

  void throw_bad_alloc_if_asked(std::string_view function) {
    auto state = load();
    if (!state || !state->contains("throw_bad_alloc") || state->at("throw_bad_alloc").get<std::string>() != function) {
      return;
    }
    // Erased and saved before the throw, because nothing after it would run. This is what limits
    // the failure to one call.
    state->erase("throw_bad_alloc");
    save(*state);
    throw std::bad_alloc();
  }

  void set_tool_exit_code(const std::string &tool, int exit_code) {
    change_state([&](nlohmann::json &state) { state["tool_exit_codes"][tool] = exit_code; });
  }

  // A tool without a stored code counts as having succeeded.
  int tool_exit_code(const std::string &tool) {
    auto state = load();
    if (!state || !state->at("tool_exit_codes").contains(tool)) {
      return 0;
    }
    return state->at("tool_exit_codes").at(tool).get<int>();
  }

  void record_tool_run(const std::string &command_line) {
    change_state([&](nlohmann::json &state) { state["tool_runs"].push_back(command_line); });
  }

  std::vector<std::string> tool_runs() {
    std::vector<std::string> result;
    if (auto state = load()) {
      for (const auto &entry : state->at("tool_runs")) {
        result.push_back(entry);
      }
    }
    return result;
  }

}  // namespace winsim::machine
