/**
 * @file tests/gamestream/httpshared_test.cpp
 * @brief Host identity, the server certificate and key files, and the
 *        web-interface credentials, in a temporary folder.
 */
#include "src/gamestream/httpshared.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <unistd.h>

#include "src/config/config.h"
#include "src/core/crypto.h"
#include "src/core/util.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  using test_support::read_text;
  using test_support::write_text;
  namespace fs = std::filesystem;
  namespace pt = boost::property_tree;

  // Empty text passes, so the callers check the length separately.
  bool only_characters_of(const std::string &text, std::string_view alphabet) {
    return std::all_of(text.begin(), text.end(), [alphabet](char character) {
      return alphabet.find(character) != std::string_view::npos;
    });
  }

  // The mask drops the file type but keeps the set-id and sticky bits, so an exact comparison also
  // fails on one of those.
  fs::perms permissions_of(const fs::path &path) {
    return fs::status(path).permissions() & fs::perms::mask;
  }

  // What the functions under test work on is global: the settings they read and the id and origin
  // class they set. Each test therefore starts from settings that point into a folder of its own.
  class httpshared_test: public testing::Test {
  protected:
    void SetUp() override {
      char folder_template[] = "/tmp/lumivane_httpshared_XXXXXX";
      ASSERT_NE(mkdtemp(folder_template), nullptr);
      folder = folder_template;
      config::general.flags = 0;
      // The "credentials" folder is not created here, so init has to make it before it can write
      // the two files.
      config::nvhttp.pkey = (folder / "credentials" / "cakey.pem").string();
      config::nvhttp.cert = (folder / "credentials" / "cacert.pem").string();
      config::nvhttp.file_state = (folder / "lumivane_state.json").string();
      // Credentials and pairing state share one file, as the credential tests need: a save must
      // keep what the client store wrote.
      config::general.credentials_file = config::nvhttp.file_state;
      config::general.username.clear();
      config::general.password.clear();
      config::general.salt.clear();
      httpshared::unique_id.clear();
    }

    void TearDown() override {
      config::general.flags = 0;
      // SetUp does not touch this setting, so the value changed by the origin test has to be put
      // back here.
      config::nvhttp.origin_web_ui_allowed = "lan";
      httpshared::unique_id.clear();
      fs::remove_all(folder);
    }

    fs::path folder;
  };

  TEST_F(httpshared_test, first_init_makes_a_private_key_and_later_ones_reuse_it) {
    test_support::log_capture_t log;
    ASSERT_EQ(httpshared::init(), 0);
    EXPECT_TRUE(log.contains("Info: Open the Web UI to set your new username and password and getting started\n"));

    auto key = read_text(config::nvhttp.pkey);
    auto cert = read_text(config::nvhttp.cert);
    // The key is for its owner alone, mode 0600, while the certificate may be read by everyone,
    // mode 0644.
    EXPECT_EQ(permissions_of(config::nvhttp.pkey), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(permissions_of(config::nvhttp.cert), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    auto certificate = crypto::x509_from_pem(cert);
    ASSERT_TRUE(certificate);
    char subject[256] {};
    X509_NAME_oneline(X509_get_subject_name(certificate.get()), subject, sizeof(subject));
    EXPECT_STREQ(subject, "/CN=Lumivane Gamestream Host");
    auto private_key = crypto::pkey_from_pem(key);
    ASSERT_TRUE(private_key);
    // A result of 1 means that the public key in the certificate belongs to this private key; two
    // valid files from different runs would fail here.
    EXPECT_EQ(X509_check_private_key(certificate.get(), private_key.get()), 1);

    // With both files present init must leave them alone. Paired clients know the host by this
    // certificate, so a new one at each start would break their pairing.
    ASSERT_EQ(httpshared::init(), 0);
    EXPECT_EQ(read_text(config::nvhttp.pkey), key);
    EXPECT_EQ(read_text(config::nvhttp.cert), cert);

    // Either file missing: both are made anew.
    fs::remove(config::nvhttp.cert);
    // Only the certificate was removed, yet the key has to change as well: the two are made as a
    // pair, and the old key is not reused.
    ASSERT_EQ(httpshared::init(), 0);
    EXPECT_NE(read_text(config::nvhttp.pkey), key);
    EXPECT_NE(read_text(config::nvhttp.cert), cert);
  }

  TEST_F(httpshared_test, rewriting_a_world_readable_key_leaves_it_private) {
    auto key_path = (folder / "old.pem").string();
    write_text(key_path, "old key");
    // The file starts out as 0604. A mode given when opening a file applies only if the file is
    // created, so the writer has to tighten an existing one explicitly.
    fs::permissions(key_path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read, fs::perm_options::replace);
    ASSERT_EQ(httpshared::create_server_cert(key_path, (folder / "cert.pem").string()), 0);
    EXPECT_EQ(permissions_of(key_path), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(read_text(key_path), "old key");
  }

  TEST_F(httpshared_test, a_folder_that_cannot_be_made_fails_with_its_name) {
    // A regular file takes the place of the parent folder, so creating that folder fails whatever
    // rights the test runs with, even as root.
    write_text(folder / "blocker", "a file where a folder should be");
    auto key_path = (folder / "blocker" / "cakey.pem").string();
    test_support::log_capture_t log;
    EXPECT_EQ(httpshared::create_server_cert(key_path, (folder / "cacert.pem").string()), -1);
    // The message names the folder that could not be made, not the key file that was asked for.
    EXPECT_TRUE(log.contains("Error: Couldn't create directory [\"" + (folder / "blocker").string() + "\"] :"));

    config::nvhttp.pkey = key_path;
    // init must pass the failure on and not start without a key.
    EXPECT_EQ(httpshared::init(), -1);
  }

  TEST_F(httpshared_test, fresh_state_runs_get_their_own_id_and_files) {
    config::general.flags = config::flag::fresh_state;
    ASSERT_EQ(httpshared::init(), 0);
    auto first = std::make_tuple(httpshared::unique_id, config::nvhttp.cert, config::nvhttp.pkey);
    // The id of the first run is still in memory, and this call must replace it; the file names
    // are built from the id, so they change with it.
    ASSERT_EQ(httpshared::init(), 0);
    auto second = std::make_tuple(httpshared::unique_id, config::nvhttp.cert, config::nvhttp.pkey);

    // These files lie outside the fixture's folder, where TearDown does not reach, so the loop
    // deletes them itself.
    auto run_folder = fs::temp_directory_path() / "Lumivane";
    for (const auto &[id, cert, pkey] : {first, second}) {
      EXPECT_EQ(cert, (run_folder / ("cert-" + id)).string());
      EXPECT_EQ(pkey, (run_folder / ("pkey-" + id)).string());
      EXPECT_TRUE(fs::exists(cert));
      EXPECT_EQ(permissions_of(pkey), fs::perms::owner_read | fs::perms::owner_write);
      fs::remove(cert);
      fs::remove(pkey);
    }
    EXPECT_NE(std::get<0>(first), std::get<0>(second));
  }

  TEST_F(httpshared_test, origin_class_takes_only_exact_lower_case_words) {
    struct case_t {
      const char *setting;
      net::addr_class_e expected;
    };
    // Words other than "wan" and "lan" end as PC. That is why "WAN" in capitals gives PC and not
    // the class it seems to name.
    const case_t cases[] = {{"wan", net::addr_class_e::WAN}, {"lan", net::addr_class_e::LAN}, {"pc", net::addr_class_e::PC}, {"WAN", net::addr_class_e::PC}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.setting);
      config::nvhttp.origin_web_ui_allowed = c.setting;
      // The setting is turned into its class during init, so each case needs a call of its own.
      // The first one makes the key and certificate, the later ones reuse them.
      ASSERT_EQ(httpshared::init(), 0);
      EXPECT_EQ(httpshared::origin_web_ui_allowed, c.expected);
    }
  }

  TEST_F(httpshared_test, saved_credentials_keep_the_state_file_and_load_back) {
    const auto &path = config::general.credentials_file;
    write_text(path, R"({"root": {"uniqueid": "ID-1", "named_devices": ""}})");

    test_support::log_capture_t log;
    ASSERT_EQ(httpshared::save_credentials(path, "alice", "s3cret"), 0);
    EXPECT_TRUE(log.contains("Info: New credentials have been created\n"));
    // The password must not reach the log, not even in the message that reports success.
    EXPECT_FALSE(log.contains("s3cret"));

    pt::ptree tree;
    pt::read_json(path, tree);
    std::vector<std::string> keys;
    for (const auto &[key, value] : tree) {
      keys.push_back(key);
    }
    // Credentials are added behind the existing keys, so root stays first here, unlike in a save
    // of the client store, which moves it to the end.
    EXPECT_EQ(keys, (std::vector<std::string> {"root", "username", "salt", "password"}));
    EXPECT_EQ(tree.get<std::string>("root.uniqueid"), "ID-1");
    EXPECT_EQ(tree.get<std::string>("username"), "alice");

    auto salt = tree.get<std::string>("salt");
    auto hash = tree.get<std::string>("password");
    EXPECT_EQ(salt.size(), 16u);
    EXPECT_TRUE(only_characters_of(salt, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-")) << salt;
    // SHA-256 gives 32 bytes, so 64 hex digits, here in upper case.
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_TRUE(only_characters_of(hash, "0123456789ABCDEF")) << hash;
    // The salt is appended to the password before hashing. Swapping the two or changing the letter
    // case would make the credentials already saved in files useless.
    auto digest = crypto::sha256("s3cret" + salt);
    EXPECT_EQ(hash, util::bytes_to_hex(digest.data(), digest.data() + digest.size(), false));
    EXPECT_EQ(hash, httpshared::hash_password("s3cret", salt));

    ASSERT_TRUE(httpshared::credentials_exist(path));
    ASSERT_EQ(httpshared::load_credentials(path), 0);
    EXPECT_EQ(config::general.username, "alice");
    EXPECT_EQ(config::general.password, hash);
    EXPECT_EQ(config::general.salt, salt);

    // A new salt every time: the same password never gives the same hash twice.
    ASSERT_EQ(httpshared::save_credentials(path, "alice", "s3cret"), 0);
    // read_json replaces the tree's content, so the value read next is the new hash; the old one
    // is kept in the local variable.
    pt::read_json(path, tree);
    EXPECT_NE(tree.get<std::string>("password"), hash);
  }

  TEST_F(httpshared_test, init_loads_present_credentials) {
    // Written to the file that init reads. SetUp cleared the name and password, so the values
    // below can only come from there.
    ASSERT_EQ(httpshared::save_credentials(config::general.credentials_file, "bob", "pw"), 0);
    ASSERT_EQ(httpshared::init(), 0);
    EXPECT_EQ(config::general.username, "bob");
    EXPECT_EQ(config::general.password.size(), 64u);
  }

  TEST_F(httpshared_test, incomplete_or_unreadable_credentials) {
    const auto &path = config::general.credentials_file;
    EXPECT_FALSE(httpshared::credentials_exist(path));

    // The salt is missing, and without it the hash cannot be checked, so the credentials count as
    // absent.
    write_text(path, R"({"username": "alice", "password": "ABC"})");
    EXPECT_FALSE(httpshared::credentials_exist(path));
    test_support::log_capture_t log;
    EXPECT_EQ(httpshared::load_credentials(path), -1);
    EXPECT_TRUE(log.contains("Error: loading user credentials: "));
    EXPECT_EQ(config::general.username, "alice");  // copied before the missing member

    const std::string broken = R"({"username": )";
    write_text(path, broken);
    EXPECT_FALSE(httpshared::credentials_exist(path));
    EXPECT_TRUE(log.contains("Error: validating user credentials: "));
    // Saving has to read the file first to keep its other keys. When that fails it gives up before
    // writing, since a fresh file would lose the pairing state.
    EXPECT_EQ(httpshared::save_credentials(path, "mallory", "pw"), -1);
    EXPECT_TRUE(log.contains("Error: Couldn't read user credentials: "));
    EXPECT_EQ(read_text(path), broken);

    // A file that is not there is no read error, so this save gets as far as writing and fails on
    // the missing folder, with a different message.
    auto unwritable = (folder / "missing" / "credentials.json").string();
    EXPECT_EQ(httpshared::save_credentials(unwritable, "alice", "pw"), -1);
    EXPECT_TRUE(log.contains("Error: error writing to the credentials file, perhaps try this again as an administrator? Details: "));
  }

  TEST_F(httpshared_test, a_credentials_path_that_is_a_folder_is_reported_and_never_fatal) {
    const auto &path = config::general.credentials_file;
    // A path that exists but is no file: each of the three functions must return its failure value
    // with its own message, and none may throw or replace the folder.
    fs::create_directory(path);
    test_support::log_capture_t log;
    EXPECT_FALSE(httpshared::credentials_exist(path));
    EXPECT_TRUE(log.contains("Error: validating user credentials: "));
    EXPECT_EQ(httpshared::load_credentials(path), -1);
    EXPECT_TRUE(log.contains("Error: loading user credentials: "));
    EXPECT_EQ(httpshared::save_credentials(path, "alice", "pw"), -1);
    EXPECT_TRUE(log.contains("Error: Couldn't read user credentials: "));
    EXPECT_TRUE(fs::is_directory(path));
  }
}  // namespace
