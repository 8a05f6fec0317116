/**
 * @file src/gamestream/client_store.cpp
 * @brief The paired devices, their certificate store and the client state file.
 */
#include "src/gamestream/client_store.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "src/config/config.h"
#include "src/core/file_util.h"
#include "src/core/json_input.h"
#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/file.h"

namespace pt = boost::property_tree;

namespace httpshared {
  std::string unique_id;
}  // namespace httpshared

namespace nvhttp {
  std::mutex client_store_mutex;
  std::vector<named_device_t> named_devices;
  crypto::client_cert_store_t client_cert_store;

  namespace {
    namespace fs = std::filesystem;

    /**
     * Where in `named_devices` the first device with each certificate is,
     * by the certificate's digest; kept with the list under the client-store
     * lock. Devices whose text is no certificate have no entry.
     */
    std::unordered_map<crypto::sha256_t, std::size_t, crypto::digest_hash_t> device_positions;

    /** A device's certificate text, and the first device with the same certificate. */
    struct text_position_t {
      std::size_t text_position;
      std::size_t first_position;
    };

    /**
     * The devices by the hash of their certificate text, so that a client
     * whose text is the stored one is found without parsing it; a text whose
     * hash another text took first is found by its digest instead.
     */
    std::unordered_map<std::size_t, text_position_t> text_positions;

    /// How many devices the index covers; another count means the list was changed behind its back.
    std::size_t indexed_devices = 0;

    std::optional<crypto::sha256_t> pem_digest(const std::string &pem) {
      return crypto::der_digest(crypto::x509_from_pem(pem).get());
    }

    std::size_t text_hash(const std::string &text) {
      return std::hash<std::string> {}(text);
    }

    void index_device_positions() {
      indexed_devices = named_devices.size();
      device_positions.clear();
      text_positions.clear();
      for (std::size_t position = 0; position < named_devices.size(); ++position) {
        const auto &cert = named_devices[position].cert;
        if (auto digest = pem_digest(cert)) {
          const auto first = device_positions.try_emplace(*digest, position).first->second;
          text_positions.try_emplace(text_hash(cert), text_position_t {position, first});
        }
      }
    }

    /// The first device with the certificate whose text is `pem`, when a device stores that very text.
    std::optional<std::size_t> device_position_by_text(const std::string &pem) {
      if (indexed_devices != named_devices.size()) {
        return std::nullopt;
      }
      auto found = text_positions.find(text_hash(pem));
      if (found == text_positions.end()) {
        return std::nullopt;
      }
      const auto [text_position, first_position] = found->second;
      if (text_position >= named_devices.size() || first_position >= named_devices.size() || named_devices[text_position].cert != pem) {
        return std::nullopt;
      }
      return first_position;
    }

    /// Whether the index entry still names a device with this certificate.
    bool position_holds(std::size_t position, const crypto::sha256_t &digest, const std::string &pem) {
      if (position >= named_devices.size()) {
        return false;
      }
      const auto &stored = named_devices[position].cert;
      return stored == pem || pem_digest(stored) == digest;
    }

    /// The position of the first device with this certificate (`pem` is its text), after one look-up.
    std::optional<std::size_t> device_position(const crypto::sha256_t &digest, const std::string &pem) {
      auto found = device_positions.find(digest);
      if (found != device_positions.end() && position_holds(found->second, digest, pem)) {
        return found->second;
      }
      if (found == device_positions.end() && indexed_devices == named_devices.size()) {
        return std::nullopt;
      }
      // The list (a public global) was changed behind the index's back: index it again.
      index_device_positions();
      found = device_positions.find(digest);
      if (found == device_positions.end()) {
        return std::nullopt;
      }
      return found->second;
    }

    /// What the atomic writer appends to a file's name for its temporary file.
    constexpr std::string_view temporary_infix = ".tmp-";
    constexpr std::size_t temporary_digits = 8;

    const std::string &state_path() {
      return config::nvhttp.file_state;
    }

    bool is_blank(const std::string &text) {
      return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isspace(c);
      });
    }

    /// The whole file; empty with `error` set when it cannot be read.
    std::optional<std::string> read_text(const std::string &path, std::string &error) {
      std::error_code ec;
      if (!fs::is_regular_file(path, ec)) {
        error = ec ? ec.message() : "not a regular file";
        return std::nullopt;
      }
      std::ifstream file {path, std::ios::binary};
      if (!file) {
        error = std::strerror(errno);
        return std::nullopt;
      }
      try {
        std::string text {std::istreambuf_iterator<char> {file}, std::istreambuf_iterator<char> {}};
        if (!file.bad()) {
          return text;
        }
      } catch (const std::ios_base::failure &) {
        // The file buffer throws for a failed read (an I/O error) instead of returning end of file.
      }
      error = "the read failed";
      return std::nullopt;
    }

    pt::ptree device_array(const std::vector<named_device_t> &devices, const std::vector<pt::ptree> &kept_entries) {
      pt::ptree array;
      for (const auto &device : devices) {
        pt::ptree entry;
        entry.put("name", device.name);
        entry.put("cert", device.cert);
        entry.put("uuid", device.uuid);
        entry.put("enabled", device.enabled);
        array.push_back({"", std::move(entry)});
      }
      for (const auto &entry : kept_entries) {
        array.push_back({"", entry});
      }
      return array;
    }

    named_device_t new_device(std::string name, std::string cert) {
      return {std::move(name), util::uuid_t::generate().string(), std::move(cert), true};
    }

    /// The devices of one entry of the older layout: a "certs" array, all unnamed and enabled.
    std::optional<std::vector<named_device_t>> read_legacy_entry(const pt::ptree &entry) {
      if (!entry.get_child_optional("uniqueid")) {  // required, though its value is not used
        return std::nullopt;
      }
      std::vector<named_device_t> devices;
      if (auto certs = entry.get_child_optional("certs")) {
        for (const auto &[cert_key, cert] : *certs) {
          devices.push_back(new_device({}, cert.get_value<std::string>()));
        }
      }
      return devices;
    }

    std::optional<named_device_t> read_named_entry(const pt::ptree &entry) {
      auto name = entry.get_optional<std::string>("name");
      auto uuid = entry.get_optional<std::string>("uuid");
      auto cert = entry.get_optional<std::string>("cert");
      if (!name || !uuid || !cert) {
        return std::nullopt;
      }
      return named_device_t {*name, *uuid, *cert, entry.get_optional<bool>("enabled").value_or(true)};
    }

    /** The entries of "root" read as devices, and those that could not be, as they are. */
    struct root_devices_t {
      std::vector<named_device_t> devices;
      std::vector<pt::ptree> unreadable_legacy;
      std::vector<pt::ptree> unreadable_named;
    };

    const pt::ptree *child_array(const pt::ptree &tree, const char *path) {
      auto child = tree.get_child_optional(path);
      return child ? &*child : nullptr;
    }

    root_devices_t read_devices(const pt::ptree &tree) {
      root_devices_t result;
      if (const auto *legacy = child_array(tree, "root.devices")) {
        for (const auto &[key, entry] : *legacy) {
          auto devices = read_legacy_entry(entry);
          if (!devices) {
            result.unreadable_legacy.push_back(entry);
            continue;
          }
          result.devices.insert(result.devices.end(), devices->begin(), devices->end());
        }
      }
      if (const auto *named = child_array(tree, "root.named_devices")) {
        for (const auto &[key, entry] : *named) {
          auto device = read_named_entry(entry);
          if (!device) {
            result.unreadable_named.push_back(entry);
            continue;
          }
          result.devices.push_back(std::move(*device));
        }
      }
      return result;
    }

    void report_unreadable_entries(const root_devices_t &read) {
      const auto count = read.unreadable_legacy.size() + read.unreadable_named.size();
      if (count > 0) {
        BOOST_LOG(error) << "Couldn't read " << count << " device entries of " << state_path()
                         << ": a required key (\"name\", \"cert\", \"uuid\", or \"uniqueid\" of the older layout) is missing; they stay in the file";
      }
    }

    /// "root.uniqueid" when it is non-empty text.
    std::optional<std::string> stored_unique_id(const pt::ptree &tree) {
      auto node = tree.get_child_optional("root.uniqueid");
      if (!node || !node->empty() || node->data().empty()) {
        return std::nullopt;
      }
      return node->data();
    }

    /** The file with "root" replaced by the unique id and `devices`; other keys and unreadable entries stay. */
    bool write_state(const std::vector<named_device_t> &devices) {
      platf::file_lock_t lock {rewrite_lock_path(state_path())};
      if (!lock.is_locked()) {
        BOOST_LOG(error) << "Couldn't write " << state_path() << ": locking " << rewrite_lock_path(state_path()) << " failed with error " << lock.error_code();
        return false;
      }
      auto file = read_json_file(state_path());
      if (file.state == json_file_t::state_e::unreadable) {
        // Never overwrite what could not be read: it may hold paired clients or credentials.
        BOOST_LOG(error) << "Couldn't read " << state_path() << ": " << file.error;
        return false;
      }
      auto &tree = file.tree;
      auto kept = read_devices(tree);

      tree.erase("root");
      pt::ptree root;
      root.put("uniqueid", httpshared::unique_id);
      root.add_child("named_devices", device_array(devices, kept.unreadable_named));
      if (!kept.unreadable_legacy.empty()) {
        pt::ptree legacy;
        for (auto &entry : kept.unreadable_legacy) {
          legacy.push_back({"", std::move(entry)});
        }
        root.add_child("devices", std::move(legacy));
      }
      tree.add_child("root", std::move(root));

      std::ostringstream text;
      try {
        pt::write_json(text, tree, true);
      } catch (const pt::json_parser_error &e) {
        // The file read is JSON but no object (a bare string, say): the
        // devices cannot be added to it without losing what it holds.
        BOOST_LOG(error) << "Couldn't write " << state_path() << ": " << e.message();
        return false;
      }
      if (file_util::write_file(state_path().c_str(), text.str()) != 0) {
        BOOST_LOG(error) << "Couldn't write " << state_path() << ": " << std::strerror(errno);
        return false;
      }
      return true;
    }

    /** Writes the devices unless the run keeps no state; true when nothing failed. */
    bool persist(const std::vector<named_device_t> &devices) {
      return fresh_state() || write_state(devices);
    }

    void rebuild_cert_store(const std::vector<named_device_t> &devices) {
      client_cert_store.clear();
      for (const auto &device : devices) {
        client_cert_store.add(crypto::x509_from_pem(device.cert));
      }
    }

    /// `name` is `target` + ".tmp-" + eight lower-case hex digits, as the atomic writer names them.
    bool is_temporary_of(std::string_view name, std::string_view target) {
      if (name.size() != target.size() + temporary_infix.size() + temporary_digits ||
          !name.starts_with(target) || name.substr(target.size(), temporary_infix.size()) != temporary_infix) {
        return false;
      }
      return std::all_of(name.end() - temporary_digits, name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
    }

    /// Interrupted saves leave their temporary file (certificates, the
    /// password hash) beside the state file. Under the rewrite lock no save
    /// is running, so every such file is a leftover.
    void remove_stale_temporaries() {
      platf::file_lock_t lock {rewrite_lock_path(state_path())};
      if (!lock.is_locked()) {
        BOOST_LOG(warning) << "Couldn't look for temporary files beside " << state_path() << ": locking " << rewrite_lock_path(state_path()) << " failed with error " << lock.error_code();
        return;
      }
      const fs::path target {state_path()};
      const auto folder = target.parent_path().empty() ? fs::path {"."} : target.parent_path();
      const auto target_name = target.filename().string();
      std::error_code ec;
      for (fs::directory_iterator entry {folder, ec}, end; !ec && entry != end; entry.increment(ec)) {
        if (!is_temporary_of(entry->path().filename().string(), target_name)) {
          continue;
        }
        std::error_code remove_error;
        if (fs::remove(entry->path(), remove_error)) {
          BOOST_LOG(info) << "Removed the temporary file of an interrupted save: " << entry->path().string();
        } else if (remove_error) {
          BOOST_LOG(warning) << "Couldn't remove the temporary file " << entry->path().string() << ": " << remove_error.message();
        }
      }
      if (ec) {
        BOOST_LOG(warning) << "Couldn't look for temporary files beside " << state_path() << ": " << ec.message();
      }
    }

    void use_new_unique_id_and_save() {
      httpshared::unique_id = util::uuid_t::generate().string();
      // Written at once, so that clients see the same id after a restart.
      write_state(named_devices);
    }
  }  // namespace

  bool fresh_state() {
    return config::general.flags & config::flag::fresh_state;
  }

  json_file_t read_json_file(const std::string &path) {
    json_file_t file;
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) {
      return file;
    }
    auto text = read_text(path, file.error);
    if (!text) {
      file.state = json_file_t::state_e::unreadable;
      return file;
    }
    if (is_blank(*text)) {
      file.state = json_file_t::state_e::empty;
      return file;
    }
    if (!json_input::nesting_within_limit(*text)) {
      file.state = json_file_t::state_e::unreadable;
      file.error = json_input::nesting_message;
      return file;
    }
    try {
      std::istringstream stream {*text};
      pt::read_json(stream, file.tree);
      file.state = json_file_t::state_e::read;
      file.top_level_object = text->at(text->find_first_not_of(" \t\r\n")) == '{';
    } catch (const pt::json_parser_error &e) {
      file.state = json_file_t::state_e::unreadable;
      file.error = "line " + std::to_string(e.line()) + ": " + e.message();
      file.tree.clear();
    }
    return file;
  }

  std::string rewrite_lock_path(const std::string &path) {
    return path + ".lock";
  }

  void load_client_state() {
    remove_stale_temporaries();
    auto file = read_json_file(state_path());
    if (file.state == json_file_t::state_e::absent || file.state == json_file_t::state_e::empty) {
      // An empty file holds nothing to keep, so it is replaced as a missing one is.
      BOOST_LOG(info) << "File " << state_path() << (file.state == json_file_t::state_e::absent ? " doesn't exist" : " is empty");
      use_new_unique_id_and_save();
      return;
    }
    if (file.state == json_file_t::state_e::unreadable) {
      BOOST_LOG(error) << "Couldn't read " << state_path() << ": " << file.error;
      // Clients need some id; this one lasts for the run, since the unreadable file is never overwritten.
      if (httpshared::unique_id.empty()) {
        httpshared::unique_id = util::uuid_t::generate().string();
      }
      return;
    }

    auto read = read_devices(file.tree);
    report_unreadable_entries(read);
    rebuild_cert_store(read.devices);
    named_devices = std::move(read.devices);
    index_device_positions();

    auto unique_id = stored_unique_id(file.tree);
    if (!unique_id) {
      use_new_unique_id_and_save();
      return;
    }
    httpshared::unique_id = std::move(*unique_id);
  }

  bool save_client_state() {
    return write_state(named_devices);
  }

  namespace {
    /// Gives the device at `position` the name and certificate text of its new pairing.
    bool update_paired_client(std::size_t position, const std::string &name, const std::string &cert) {
      auto changed = named_devices;
      changed[position].name = name;
      changed[position].cert = cert;
      if (!persist(changed)) {
        return false;
      }
      named_devices = std::move(changed);
      text_positions.try_emplace(text_hash(cert), text_position_t {position, position});
      return true;
    }

    /// Appends a device; `digest` is its certificate's, none when the text is no certificate.
    bool append_paired_client(const std::string &name, const std::string &cert, const std::optional<crypto::sha256_t> &digest) {
      named_devices.push_back(new_device(name, cert));
      if (!persist(named_devices)) {
        named_devices.pop_back();
        return false;
      }
      if (indexed_devices + 1 != named_devices.size()) {
        return true;  // the index is out of date already; the next look-up rebuilds it
      }
      const auto added = named_devices.size() - 1;
      if (digest) {
        device_positions.try_emplace(*digest, added);
        text_positions.try_emplace(text_hash(cert), text_position_t {added, added});
      }
      indexed_devices = named_devices.size();
      return true;
    }
  }  // namespace

  bool add_paired_client(const std::string &name, const std::string &cert) {
    const auto digest = pem_digest(cert);
    if (digest) {
      if (auto stored = device_position(*digest, cert)) {
        return update_paired_client(*stored, name, cert);
      }
    }
    return append_paired_client(name, cert, digest);
  }

  nlohmann::json client_list_json() {
    std::lock_guard lock {client_store_mutex};
    auto list = nlohmann::json::array();
    for (const auto &device : named_devices) {
      list.push_back({{"name", device.name}, {"uuid", device.uuid}, {"enabled", device.enabled}});
    }
    return list;
  }

  bool set_client_enabled(const std::string &uuid, bool enabled) {
    std::lock_guard lock {client_store_mutex};
    auto device = std::find_if(named_devices.begin(), named_devices.end(), [&uuid](const named_device_t &candidate) {
      return candidate.uuid == uuid;
    });
    if (device == named_devices.end()) {
      return false;
    }

    auto changed = named_devices;
    changed[device - named_devices.begin()].enabled = enabled;
    if (!persist(changed)) {
      return false;
    }
    named_devices = std::move(changed);
    return true;
  }

  bool unpair_client(const std::string &uuid) {
    std::lock_guard lock {client_store_mutex};
    auto remaining = named_devices;
    auto removed = std::erase_if(remaining, [&uuid](const named_device_t &device) {
      return device.uuid == uuid;
    });
    if (!persist(remaining)) {
      return false;
    }
    rebuild_cert_store(remaining);
    named_devices = std::move(remaining);
    index_device_positions();
    return removed > 0;
  }

  bool unpair_all_clients() {
    std::lock_guard lock {client_store_mutex};
    if (!persist({})) {
      return false;
    }
    named_devices.clear();
    index_device_positions();
    client_cert_store.clear();
    return true;
  }

  bool client_cert_enabled(const std::string &pem) {
    // The stored text is what the client sent when pairing; it may be laid
    // out differently (line ends, say) from OpenSSL's text of the same
    // certificate, so devices are also found by the certificate itself.
    if (auto position = device_position_by_text(pem)) {
      return named_devices[*position].enabled;
    }
    if (auto digest = pem_digest(pem)) {
      auto position = device_position(*digest, pem);
      return !position || named_devices[*position].enabled;
    }
    auto device = std::find_if(named_devices.begin(), named_devices.end(), [&pem](const named_device_t &candidate) {
      return candidate.cert == pem;
    });
    return device == named_devices.end() || device->enabled;
  }
}  // namespace nvhttp
