/**
 * @file src/gamestream/httpshared.cpp
 * @brief Host identity, server certificate and web-interface credentials.
 */
#include "src/gamestream/httpshared.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "src/gamestream/client_store.h"
#include "src/config/config.h"
#include "src/core/crypto.h"
#include "src/core/file_util.h"
#include "src/core/logging.h"
#include "src/core/util.h"
#include "src/platform/file.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace httpshared {
  // Holds the PC class only until init replaces it with the class named in the configuration.
  net::addr_class_e origin_web_ui_allowed = net::addr_class_e::PC;

  namespace {
    constexpr const char *server_common_name = "Lumivane Gamestream Host";
    constexpr int server_key_bits = 2048;
    constexpr std::size_t salt_length = 16;
    // None of these characters needs escaping in a JSON string, so the salt stands in the file
    // exactly as it was hashed.
    constexpr std::string_view salt_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-";

    constexpr auto key_permissions = fs::perms::owner_read | fs::perms::owner_write;
    constexpr auto cert_permissions = key_permissions | fs::perms::group_read | fs::perms::others_read;

    // The error-code overload does not throw. A path that cannot be examined gives false, so init
    // treats it like a missing file and makes a new key and certificate.
    bool exists(const std::string &path) {
      std::error_code ec;
      return fs::exists(path, ec);
    }

    /** Every run in fresh-state mode gets an id, a certificate and a key of its own. */
    void use_fresh_identity() {
      // The id comes first because both file names are built from it. With the id X the
      // certificate path ends in "cert-X" and the key path in "pkey-X", so two runs do not share
      // files.
      unique_id = util::uuid_t::generate().string();
      auto folder = fs::temp_directory_path() / "Lumivane";
      config::nvhttp.cert = (folder / ("cert-" + unique_id)).string();
      config::nvhttp.pkey = (folder / ("pkey-" + unique_id)).string();
    }

    bool make_parent_folder(const std::string &path) {
      auto folder = fs::path(path).parent_path();
      // A bare file name such as "key.pem" has no parent path. There is nothing to create then,
      // and create_directories would fail on an empty path.
      if (folder.empty()) {
        return true;
      }
      std::error_code ec;
      fs::create_directories(folder, ec);
      // Success is judged by the error code, because create_directories also returns false when
      // the folder already exists.
      if (ec) {
        BOOST_LOG(error) << "Couldn't create directory [" << std::quoted(folder.string()) << "] :" << ec.message();
        return false;
      }
      return true;
    }

    bool write_pem(const std::string &path, const std::string &pem) {
      if (file_util::write_file(path.c_str(), pem) != 0) {
        BOOST_LOG(error) << "Couldn't open [" << path << ']';
        return false;
      }
      return true;
    }

    bool set_permissions(const std::string &path, fs::perms permissions) {
      std::error_code ec;
      // The replace option sets exactly these bits, so any wider permission the file had before is
      // dropped.
      fs::permissions(path, permissions, fs::perm_options::replace, ec);
      if (ec) {
        BOOST_LOG(error) << "Couldn't change permissions of [" << path << "] :" << ec.message();
        return false;
      }
      return true;
    }
  }  // namespace

  // The salt goes after the password: "abc" with the salt "XY" hashes the text "abcXY". Changing
  // this order, the digest or the hex form would make every stored password hash stop matching.
  std::string hash_password(const std::string &password, const std::string &salt) {
    auto digest = crypto::sha256(password + salt);
    return util::bytes_to_hex(digest.data(), digest.data() + digest.size(), false);
  }

  int init() {
    origin_web_ui_allowed = net::addr_class_from_string(config::nvhttp.origin_web_ui_allowed);
    // Has to run before the file checks below, which then look at the new per-run paths and find
    // nothing there, so a key and certificate are made for this run.
    if (nvhttp::fresh_state()) {
      use_fresh_identity();
    }

    // One missing file replaces both, since a certificate carries the public half of its key and
    // would not match a newly made one.
    if (!exists(config::nvhttp.pkey) || !exists(config::nvhttp.cert)) {
      if (create_server_cert(config::nvhttp.pkey, config::nvhttp.cert) != 0) {
        return -1;
      }
    }

    // A file without credentials, or one that cannot be read, does not stop the start: init then
    // returns 0 and the user is asked to set them in the web interface.
    if (credentials_exist(config::general.credentials_file)) {
      return load_credentials(config::general.credentials_file) == 0 ? 0 : -1;
    }
    BOOST_LOG(info) << "Open the Web UI to set your new username and password and getting started";
    return 0;
  }

  int create_server_cert(const std::string &pkey_path, const std::string &cert_path) {
    // Both parts are made in memory before anything on disk is touched, so a failure here leaves
    // an existing pair as it was.
    auto creds = crypto::make_key_and_cert(server_common_name, server_key_bits);
    if (creds.pkey.empty() || creds.x509.empty()) {
      BOOST_LOG(error) << "Couldn't create the server certificate and key";
      return -1;
    }
    // Both folders are ensured before either file is written, so a folder that cannot be made does
    // not leave a new key beside an old certificate.
    if (!make_parent_folder(pkey_path) || !make_parent_folder(cert_path)) {
      return -1;
    }

    // A rewrite keeps the old file's mode: make an old key file private
    // first, so the new key is never readable by others, not even briefly.
    if (exists(pkey_path)) {
      // A failure is ignored at this point because the same mode is set again after the write,
      // where failing returns -1.
      std::error_code ignored;
      fs::permissions(pkey_path, key_permissions, fs::perm_options::replace, ignored);
    }
    if (!write_pem(pkey_path, creds.pkey) || !write_pem(cert_path, creds.x509)) {
      return -1;
    }
    if (!set_permissions(pkey_path, key_permissions) || !set_permissions(cert_path, cert_permissions)) {
      return -1;
    }
    return 0;
  }

  bool credentials_exist(const std::string &path) {
    auto file = nvhttp::read_json_file(path);
    if (file.state == nvhttp::json_file_t::state_e::unreadable) {
      BOOST_LOG(error) << "validating user credentials: " << path << ": " << file.error;
      return false;
    }
    const auto &tree = file.tree;
    // A missing or empty file gives an empty tree and so false, without an error line. Only the
    // presence of the three members counts, so an empty value passes.
    return tree.count("username") > 0 && tree.count("password") > 0 && tree.count("salt") > 0;
  }

  int load_credentials(const std::string &path) {
    auto file = nvhttp::read_json_file(path);
    if (file.state != nvhttp::json_file_t::state_e::read) {
      // The fallback text serves a missing or empty file, for which the reader may give no error
      // text.
      BOOST_LOG(error) << "loading user credentials: " << path << ": " << (file.error.empty() ? "no credentials in the file" : file.error);
      return -1;
    }
    try {
      config::general.username = file.tree.get<std::string>("username");
      config::general.password = file.tree.get<std::string>("password");
      config::general.salt = file.tree.get<std::string>("salt");
      return 0;
    } catch (const pt::ptree_error &e) {
      BOOST_LOG(error) << "loading user credentials: " << e.what();
      return -1;
    }
  }

  // Changes only the file. The values in config::general stay as they are until load_credentials
  // reads the file again.
  int save_credentials(const std::string &path, const std::string &username, const std::string &password) {
    // Taken before the file lock and held to the return. The mutex is not recursive, so a caller
    // must not already hold it.
    std::lock_guard lock {nvhttp::client_store_mutex};
    // Other processes (the "creds" command, a running host) rewrite the same file.
    platf::file_lock_t file_lock {nvhttp::rewrite_lock_path(path)};
    if (!file_lock.is_locked()) {
      BOOST_LOG(error) << "error writing to the credentials file, perhaps try this again as an administrator? Details: locking "
                       << nvhttp::rewrite_lock_path(path) << " failed with error " << file_lock.error_code();
      return -1;
    }

    auto file = nvhttp::read_json_file(path);
    // Only an unreadable file stops the save here. A missing or empty one goes on with an empty
    // tree, so the first save creates a file with just the three members.
    if (file.state == nvhttp::json_file_t::state_e::unreadable) {
      BOOST_LOG(error) << "Couldn't read user credentials: " << path << ": " << file.error;
      return -1;
    }
    if (file.state == nvhttp::json_file_t::state_e::read && !file.top_level_object) {
      // Members cannot be added to it without losing what it holds.
      BOOST_LOG(error) << "Couldn't read user credentials: " << path << ": the file is JSON but no object";
      return -1;
    }
    auto &tree = file.tree;

    // Each save draws a new salt, so storing the same password twice gives different hashes.
    auto salt = crypto::random_from_alphabet(salt_length, salt_alphabet);
    if (salt.size() != salt_length) {
      BOOST_LOG(error) << "Couldn't draw a salt for the user credentials";
      return -1;
    }
    // put overwrites an existing member or adds a missing one, which leaves the client state in
    // the same file alone.
    tree.put("username", username);
    tree.put("salt", salt);
    tree.put("password", hash_password(password, salt));

    // The JSON is built in memory first, so a tree that cannot be written is found out before the
    // file is touched.
    std::ostringstream text;
    try {
      pt::write_json(text, tree, true);
    } catch (const pt::json_parser_error &e) {
      // A member named like a credential that holds an object or array cannot take its text.
      BOOST_LOG(error) << "error writing to the credentials file, perhaps try this again as an administrator? Details: " << path << ": " << e.message();
      return -1;
    }
    if (file_util::write_file(path.c_str(), text.str()) != 0) {
      BOOST_LOG(error) << "error writing to the credentials file, perhaps try this again as an administrator? Details: " << std::strerror(errno);
      return -1;
    }
    BOOST_LOG(info) << "New credentials have been created";
    return 0;
  }
}  // namespace httpshared
