/**
 * @file tests/gamestream/client_store_test.cpp
 * @brief The paired-client store and its state file, in a temporary folder.
 */
#include "src/gamestream/client_store.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/config/config.h"
#include "src/core/crypto.h"
#include "src/gamestream/httpshared.h"
#include "tests/support/certificate_batch.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {
  using test_support::read_text;
  using test_support::write_text;
  namespace fs = std::filesystem;
  namespace pt = boost::property_tree;

  /** Two client certificates, made once: key generation is the slow part. */
  const crypto::key_and_cert_t &client_a() {
    // Built on the first call and then shared by all tests of the process, so a test must not
    // count on a certificate that no earlier test has used.
    static const auto creds = crypto::make_key_and_cert("client a", 2048);
    return creds;
  }

  const crypto::key_and_cert_t &client_b() {
    static const auto creds = crypto::make_key_and_cert("client b", 2048);
    return creds;
  }

  // read_json throws on a missing or malformed file, so a test that calls this also checks that
  // the saved file is valid JSON.
  pt::ptree read_tree(const fs::path &path) {
    pt::ptree tree;
    pt::read_json(path.string(), tree);
    return tree;
  }

  /** A state file in a fresh folder, an empty store and no unique id. */
  class client_store_test: public testing::Test {
  protected:
    void SetUp() override {
      // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
      // pointer to a literal.
      char folder_template[] = "/tmp/lumivane_client_store_XXXXXX";
      ASSERT_NE(mkdtemp(folder_template), nullptr);
      folder = folder_template;
      state_file = folder / "lumivane_state.json";
      // The load and save functions take no path; they find the file through this setting. It has
      // to point into the new folder before a test calls them.
      config::nvhttp.file_state = state_file.string();
      config::general.flags = 0;
      reset_store();
    }

    void TearDown() override {
      // The store, the id and the flags are globals that outlive the fixture, so they are emptied
      // here as well as in SetUp and nothing leaks into tests of other fixtures.
      reset_store();
      config::general.flags = 0;
      fs::remove_all(folder);
    }

    // Stands in for a restart of the program: what is in memory goes, the file stays. A load that
    // follows can only get its values from the file.
    static void reset_store() {
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::named_devices.clear();
      nvhttp::client_cert_store.clear();
      httpshared::unique_id.clear();
    }

    // Locking differs by function. The tests hold the mutex around load_client_state,
    // save_client_state, add_paired_client and client_cert_enabled, but call set_client_enabled,
    // the unpair functions and client_list_json without it. New tests must keep to the same split.
    static void load() {
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::load_client_state();
    }

    // The result of add_paired_client is dropped, so a failed pairing shows only later, as a
    // missing device. Tests that expect a failure call the function directly.
    static void add(const std::string &name, const std::string &cert) {
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::add_paired_client(name, cert);
    }

    /** Whether the HTTPS client check's store accepts the certificate. */
    static bool trusted(const std::string &cert) {
      std::lock_guard lock {nvhttp::client_store_mutex};
      auto certificate = crypto::x509_from_pem(cert);
      return nvhttp::client_cert_store.verify(certificate.get()) == nullptr;
    }

    // Returns a copy made under the lock. A test can keep it as a snapshot to compare with later
    // states, and the lock is already released when an element is passed on to a function such as
    // set_client_enabled.
    static std::vector<nvhttp::named_device_t> devices() {
      std::lock_guard lock {nvhttp::client_store_mutex};
      return nvhttp::named_devices;
    }

    fs::path folder;
    // Only the path is set up; no file exists until a test writes one or the store saves.
    fs::path state_file;
  };

  TEST_F(client_store_test, first_load_makes_and_saves_an_id_that_the_next_load_keeps) {
    test_support::log_capture_t log;
    load();
    EXPECT_TRUE(log.contains("Info: File " + state_file.string() + " doesn't exist\n"));
    auto first_id = httpshared::unique_id;
    EXPECT_EQ(first_id.size(), 36u);
    EXPECT_EQ(read_tree(state_file).get<std::string>("root.uniqueid"), first_id);

    // Without this the comparison below could pass on the id left in memory, even if the second
    // load read nothing.
    httpshared::unique_id.clear();
    load();
    EXPECT_EQ(httpshared::unique_id, first_id);
  }

  TEST_F(client_store_test, devices_survive_a_reload_in_order_with_their_flags) {
    load();
    add("phone", client_a().x509);
    // The empty name must come back as an empty name, not as a missing member that makes the entry
    // unreadable.
    add("", client_b().x509);
    // Disabling just the second device sends both values of the flag through the file.
    ASSERT_TRUE(nvhttp::set_client_enabled(devices()[1].uuid, false));

    // The uuids are made while pairing, so the expected values have to be copied before the reset.
    auto saved = devices();
    reset_store();
    load();
    auto loaded = devices();
    ASSERT_EQ(loaded.size(), 2u);
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      EXPECT_EQ(loaded[i].name, saved[i].name);
      EXPECT_EQ(loaded[i].uuid, saved[i].uuid);
      EXPECT_EQ(loaded[i].cert, saved[i].cert);
      EXPECT_EQ(loaded[i].enabled, saved[i].enabled);
    }
    EXPECT_EQ(loaded[0].uuid.size(), 36u);
    EXPECT_NE(loaded[0].uuid, loaded[1].uuid);
    // The store trusts every loaded device, disabled or not.
    EXPECT_TRUE(trusted(client_a().x509));
    EXPECT_TRUE(trusted(client_b().x509));
  }

  TEST_F(client_store_test, save_keeps_other_keys_and_writes_root_last) {
    // Here root stands second, between username and salt, so a save that left it in place would
    // fail the order check below.
    write_text(state_file, R"({"username": "alice", "root": {"uniqueid": "ID-1"}, "salt": "s", "password": "p"})");
    load();
    add("tv", client_a().x509);

    auto tree = read_tree(state_file);
    std::vector<std::string> keys;
    // A ptree iterates its children in file order, which makes the order of the keys testable.
    for (const auto &[key, value] : tree) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string> {"username", "salt", "password", "root"}));
    EXPECT_EQ(tree.get<std::string>("username"), "alice");
    EXPECT_EQ(tree.get<std::string>("root.uniqueid"), "ID-1");
    // The elements of a JSON array are children with empty keys, so the first device is the second
    // half of the first pair.
    auto device = tree.get_child("root.named_devices").front().second;
    std::vector<std::string> device_keys;
    for (const auto &[key, value] : device) {
      device_keys.push_back(key);
    }
    EXPECT_EQ(device_keys, (std::vector<std::string> {"name", "cert", "uuid", "enabled"}));
    // property_tree keeps values as text, hence the comparison with a string and not with a bool.
    EXPECT_EQ(device.get<std::string>("enabled"), "true");
    EXPECT_EQ(device.get<std::string>("cert"), client_a().x509);
  }

  // In the old layout one device holds a list of certificates. Each certificate becomes a device
  // of its own, so the single entry with two certificates built here loads as two devices.
  TEST_F(client_store_test, legacy_layout_loads_unnamed_enabled_devices_and_saves_the_new_one) {
    pt::ptree certs;
    // Children with empty keys are what write_json turns into a JSON array.
    certs.push_back({"", pt::ptree {client_a().x509}});
    certs.push_back({"", pt::ptree {client_b().x509}});
    pt::ptree legacy;
    legacy.put("uniqueid", "old client");
    legacy.add_child("certs", certs);
    pt::ptree devices_array;
    devices_array.push_back({"", legacy});
    pt::ptree tree;
    tree.put("root.uniqueid", "ID-2");
    tree.add_child("root.devices", devices_array);
    pt::write_json(state_file.string(), tree);

    load();
    auto loaded = devices();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].name, "");
    EXPECT_TRUE(loaded[0].enabled);
    EXPECT_EQ(loaded[1].cert, client_b().x509);
    EXPECT_TRUE(trusted(client_b().x509));

    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      // Saving must write both certificates under root.named_devices and drop root.devices; if
      // both lists stayed, the next load would meet the same certificates twice.
      ASSERT_TRUE(nvhttp::save_client_state());
    }
    auto saved = read_tree(state_file);
    EXPECT_FALSE(saved.get_child_optional("root.devices"));
    EXPECT_EQ(saved.get_child("root.named_devices").size(), 2u);
  }

  TEST_F(client_store_test, enabled_reads_true_unless_false_or_zero) {
    struct case_t {
      const char *enabled_json;  ///< the member as it appears in the file, or empty for none
      bool expected;
    };
    const case_t cases[] = {
      {"", true},
      {R"(, "enabled": "true")", true},
      {R"(, "enabled": "1")", true},
      {R"(, "enabled": "yes please")", true},
      {R"(, "enabled": "false")", false},
      {R"(, "enabled": "0")", false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.enabled_json);
      // Each fragment brings its own leading comma, so the empty one still leaves valid JSON. The
      // fourth case gives {"name": "n", "cert": "c", "uuid": "u", "enabled": "yes please"}.
      write_text(state_file, std::string(R"({"root": {"uniqueid": "ID", "named_devices": [{"name": "n", "cert": "c", "uuid": "u")") +
                               c.enabled_json + "}]}}");
      load();
      // There is no reset between the cases, so a size of 1 also shows that a load replaces the
      // device list instead of adding to it. The certificate "c" is no PEM text, yet the device is
      // still listed.
      ASSERT_EQ(devices().size(), 1u);
      EXPECT_EQ(devices()[0].enabled, c.expected);
    }
  }

  TEST_F(client_store_test, unreadable_files_change_nothing_and_are_never_overwritten) {
    load();
    add("phone", client_a().x509);
    // Pairing alone does not fill the certificate store; this second load does, and the trust
    // check in the loop depends on it.
    load();
    auto before = devices();

    struct case_t {
      const char *name;
      std::string content;
    };
    // The brackets of the third case are balanced, so its syntax is valid and only the depth is at
    // fault. It must end in a logged error, where a recursive parser could run out of stack.
    const case_t cases[] = {
      {"truncated", "{\"root\": {\"uniqueid\": "},
      {"garbage", std::string("\x01\xff not json at all", 18)},
      {"nested 20,000 deep", R"({"root": {"uniqueid": )" + std::string(20'000, '[') + std::string(20'000, ']') + "}}"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      write_text(state_file, c.content);
      // A capture for each case, so that an error logged for an earlier file cannot satisfy the
      // check.
      test_support::log_capture_t log;
      load();
      EXPECT_TRUE(log.contains("Error: Couldn't read " + state_file.string() + ": "));
      EXPECT_EQ(devices().size(), before.size());
      EXPECT_TRUE(trusted(client_a().x509));
      EXPECT_FALSE(httpshared::unique_id.empty());

      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        EXPECT_FALSE(nvhttp::add_paired_client("tablet", client_b().x509)) << "a pairing that cannot be saved fails";
      }
      // The refused pairing must leave no trace in memory either, or the list would disagree with
      // the file until the next start.
      EXPECT_EQ(devices().size(), before.size());
      EXPECT_FALSE(nvhttp::unpair_all_clients());
      // The content is compared byte by byte, since a rewrite with the same meaning would also
      // count as a change.
      EXPECT_EQ(read_text(state_file), c.content) << "the unreadable file stays as it was";
    }
  }

  TEST_F(client_store_test, entries_that_read_load_and_the_others_are_reported_and_kept) {
    struct case_t {
      const char *name;
      std::string root;  ///< "root" of the file, around one good entry and one bad one
      const char *bad_key;  ///< a key only the bad entry has, to find it in the saved file
    };
    const case_t cases[] = {
      {"named device without its uuid",
       R"({"uniqueid": "ID-3", "named_devices": [{"name": "good", "cert": "c", "uuid": "U-1"}, {"name": "bad", "cert": "c2", "note": "x"}]})",
       "root.named_devices"},
      {"legacy device without its uniqueid",
       R"({"uniqueid": "ID-3", "devices": [{"certs": ["c3"], "note": "x"}], "named_devices": [{"name": "good", "cert": "c", "uuid": "U-1"}]})",
       "root.devices"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // The previous case ended with two devices in memory; they must not count towards this one.
      reset_store();
      write_text(state_file, R"({"username": "alice", "root": )" + c.root + "}");
      test_support::log_capture_t log;
      load();
      EXPECT_TRUE(log.contains("Error: Couldn't read 1 device entries of " + state_file.string()));
      EXPECT_EQ(httpshared::unique_id, "ID-3");
      // One bad entry costs only itself: the good entry beside it loads, and the id of the file is
      // kept.
      ASSERT_EQ(devices().size(), 1u);
      EXPECT_EQ(devices()[0].uuid, "U-1");

      // A pairing is saved, and the entry that could not be read stays in the file.
      add("tv", client_a().x509);
      auto saved = read_tree(state_file);
      EXPECT_EQ(saved.get<std::string>("username"), "alice");
      EXPECT_EQ(saved.get<std::string>("root.uniqueid"), "ID-3");
      // bad_key is used as the path of the list that should still hold the bad entry. The entry
      // itself is recognised by its "note" member, wherever in the list the save has put it.
      auto kept = saved.get_child(c.bad_key);
      EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [](const auto &entry) {
        return entry.second.count("note") > 0;
      }));

      reset_store();
      load();
      // The kept entry is still not a device. In the first case the file now lists three entries,
      // but only "good" and "tv" load.
      ASSERT_EQ(devices().size(), 2u);
      EXPECT_EQ(devices()[1].name, "tv");
    }
  }

  TEST_F(client_store_test, empty_file_or_unusable_id_gives_a_new_saved_id) {
    const std::string cases[] = {
      "",
      " \n",
      R"({"root": {"uniqueid": "", "named_devices": [{"name": "n", "cert": "c", "uuid": "U-1"}]}})",
      R"({"root": {"uniqueid": {"nested": "ID"}, "named_devices": [{"name": "n", "cert": "c", "uuid": "U-1"}]}})",
    };
    // A missing id, an empty one and one that is an object all end the same way. In property_tree
    // a node with children has an empty value of its own, so the nested id has no text to use.
    for (const auto &content : cases) {
      SCOPED_TRACE(content);
      reset_store();
      write_text(state_file, content);
      load();
      const auto first_id = httpshared::unique_id;
      EXPECT_EQ(first_id.size(), 36u);
      EXPECT_EQ(read_tree(state_file).get<std::string>("root.uniqueid"), first_id);
      // The expected count comes from the content: the cases that hold the uuid U-1 must keep
      // their one device although the id is replaced, the blank ones have none.
      EXPECT_EQ(devices().size(), content.find("U-1") == std::string::npos ? 0u : 1u);

      reset_store();
      load();
      EXPECT_EQ(httpshared::unique_id, first_id) << "the next start keeps it";
    }
  }

  TEST_F(client_store_test, a_state_path_that_is_a_folder_is_reported_and_never_fatal) {
    // A folder exists at the path but cannot be read as a file, so this takes the error path and
    // not the one for a missing file.
    fs::create_directory(state_file);
    test_support::log_capture_t log;
    load();
    EXPECT_TRUE(log.contains("Error: Couldn't read " + state_file.string() + ": "));
    // An id is made even though it cannot be saved, so the host still has one for this run.
    EXPECT_EQ(httpshared::unique_id.size(), 36u);
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      EXPECT_FALSE(nvhttp::add_paired_client("phone", client_a().x509));
      EXPECT_FALSE(nvhttp::save_client_state());
    }
    // Fails although no device is paired, because the result reports the write and not the number
    // of devices removed.
    EXPECT_FALSE(nvhttp::unpair_all_clients());
    EXPECT_TRUE(fs::is_directory(state_file));
  }

  TEST_F(client_store_test, start_removes_only_the_temporary_files_of_interrupted_saves) {
    const std::string leftovers[] = {"lumivane_state.json.tmp-0123abcd", "lumivane_state.json.tmp-ffffffff"};
    // A leftover is the state file's full name, then ".tmp-", then exactly eight lower-case hex
    // digits. These names each miss that pattern, for instance by the "g" that is no hex digit or
    // by the extra "x" in front.
    const std::string others[] = {
      "lumivane_state.json.tmp-0123ABCD",  // not the writer's lower-case digits
      "lumivane_state.json.tmp-0123abc",  // seven digits
      "lumivane_state.json.tmp-0123abcde",  // nine digits
      "lumivane_state.json.tmp-0123abcg",
      "lumivane_state.json.bak",
      "other.json.tmp-0123abcd",  // another file's
      "xlumivane_state.json.tmp-0123abcd",
    };
    for (const auto &name : leftovers) {
      write_text(folder / name, "{\"password\": \"hash\"}");
    }
    for (const auto &name : others) {
      write_text(folder / name, "keep");
    }
    // There is no state file yet, so the leftovers have to go even on a first start.
    load();
    for (const auto &name : leftovers) {
      EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
    for (const auto &name : others) {
      EXPECT_EQ(read_text(folder / name), "keep") << name;
    }
    EXPECT_EQ(httpshared::unique_id.size(), 36u);
  }

  TEST_F(client_store_test, root_without_id_gets_a_new_saved_id_and_keeps_its_devices) {
    write_text(state_file, std::string(R"({"root": {"named_devices": [{"name": "n", "cert": "c", "uuid": "U-1"}]}})"));
    load();
    EXPECT_EQ(httpshared::unique_id.size(), 36u);
    ASSERT_EQ(devices().size(), 1u);
    auto saved = read_tree(state_file);
    // The new id must reach the file during the load itself, without waiting for a pairing to
    // trigger a save.
    EXPECT_EQ(saved.get<std::string>("root.uniqueid"), httpshared::unique_id);
    EXPECT_EQ(saved.get_child("root.named_devices").size(), 1u);
  }

  TEST_F(client_store_test, disabling_keeps_trust_and_unpairing_removes_it) {
    load();
    add("phone", client_a().x509);
    add("tv", client_b().x509);
    load();  // the store learns of paired devices from the file
    auto phone = devices()[0].uuid;

    EXPECT_TRUE(nvhttp::set_client_enabled(phone, false));
    EXPECT_FALSE(nvhttp::set_client_enabled("no such uuid", false));
    // Trust and the enabled flag are separate checks: a disabled device still passes the
    // certificate store and is turned away only by client_cert_enabled.
    EXPECT_TRUE(trusted(client_a().x509));
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      EXPECT_FALSE(nvhttp::client_cert_enabled(client_a().x509));
      EXPECT_TRUE(nvhttp::client_cert_enabled(client_b().x509));
    }

    // The comparison ignores the order of members within an object but not the order of the array,
    // so the devices must be listed in pairing order.
    EXPECT_EQ(nvhttp::client_list_json(), nlohmann::json::parse(R"([
      {"name": "phone", "uuid": ")" + phone + R"(", "enabled": false},
      {"name": "tv", "uuid": ")" + devices()[1].uuid + R"(", "enabled": true}])"));

    EXPECT_TRUE(nvhttp::unpair_client(phone));
    // The first call removed the entry, so the same uuid is now unknown and the result is false.
    EXPECT_FALSE(nvhttp::unpair_client(phone));
    EXPECT_FALSE(trusted(client_a().x509));
    EXPECT_TRUE(trusted(client_b().x509));
    ASSERT_EQ(devices().size(), 1u);

    EXPECT_TRUE(nvhttp::unpair_all_clients());
    EXPECT_FALSE(trusted(client_b().x509));
    // property_tree cannot tell an empty array from an empty string and writes "". The reload
    // below shows that a load accepts this as a list without devices.
    EXPECT_EQ(read_tree(state_file).get<std::string>("root.named_devices"), "");
    reset_store();
    load();
    EXPECT_TRUE(devices().empty());
  }

  TEST_F(client_store_test, disabled_device_is_found_whatever_the_layout_of_its_pem) {
    auto crlf_pem = client_a().x509;
    // After the replacement the line feed sits at at + 1, so the search resumes at at + 2; one
    // position earlier it would find the same line feed again and never end. "A\nB" has it at 1,
    // then at 2, and the search goes on from 3.
    for (std::size_t at = crlf_pem.find('\n'); at != std::string::npos; at = crlf_pem.find('\n', at + 2)) {
      crlf_pem.replace(at, 1, "\r\n");
    }
    load();
    add("phone", crlf_pem);
    ASSERT_TRUE(nvhttp::set_client_enabled(devices()[0].uuid, false));
    std::lock_guard lock {nvhttp::client_store_mutex};
    // The device was stored with CRLF line ends and is asked for with LF. Comparing the PEM texts
    // would miss it and report a disabled device as enabled.
    EXPECT_FALSE(nvhttp::client_cert_enabled(client_a().x509));
  }

  TEST_F(client_store_test, failed_write_is_reported_and_changes_nothing) {
    load();
    add("phone", client_a().x509);
    // Puts the certificate into the store, as pairing alone does not, so that the trust check
    // after the failed unpairing has something to find.
    load();
    auto phone = devices()[0].uuid;

    // A state file in a folder that does not exist cannot be written.
    config::nvhttp.file_state = (folder / "missing" / "state.json").string();
    test_support::log_capture_t log;
    // Each change is tried against a file that cannot be written. It must return false and leave
    // the flag, the list and the trust as they were, so that memory never runs ahead of the file.
    EXPECT_FALSE(nvhttp::set_client_enabled(phone, false));
    EXPECT_TRUE(devices()[0].enabled);
    EXPECT_FALSE(nvhttp::unpair_client(phone));
    EXPECT_EQ(devices().size(), 1u);
    EXPECT_TRUE(trusted(client_a().x509));
    EXPECT_FALSE(nvhttp::unpair_all_clients());
    EXPECT_EQ(devices().size(), 1u);
    EXPECT_TRUE(log.contains("Error: Couldn't write " + config::nvhttp.file_state + ": "));
  }

  TEST_F(client_store_test, fresh_state_never_touches_the_file) {
    // The content serves as a marker: any save would replace it, and the last line looks for it
    // unchanged.
    write_text(state_file, "{}");
    config::general.flags = config::flag::fresh_state;
    add("phone", client_a().x509);
    auto phone = devices()[0].uuid;
    {
      // Trust arrives through the pairing queue; here straight into the store.
      std::lock_guard lock {nvhttp::client_store_mutex};
      // Without this the check after unpairing would pass even if unpairing removed no trust.
      nvhttp::client_cert_store.add(crypto::x509_from_pem(client_a().x509));
    }
    // With this flag, changes succeed in memory alone, so true here does not mean that something
    // was saved.
    EXPECT_TRUE(nvhttp::set_client_enabled(phone, false));
    EXPECT_TRUE(nvhttp::unpair_client(phone));
    EXPECT_FALSE(trusted(client_a().x509));
    EXPECT_TRUE(nvhttp::unpair_all_clients());
    EXPECT_EQ(read_text(state_file), "{}");
  }
}  // namespace

namespace {
  /** The state file with one device per certificate, "device <i>", the odd ones disabled. */
  std::string state_with_devices(const std::vector<std::string> &pems) {
    pt::ptree array;
    for (std::size_t index = 0; index < pems.size(); ++index) {
      pt::ptree device;
      device.put("name", "device " + std::to_string(index));
      device.put("cert", pems[index]);
      // Fixed uuids let a test name a device as "UUID-1" without looking it up first.
      device.put("uuid", "UUID-" + std::to_string(index));
      device.put("enabled", index % 2 == 0);
      array.push_back({"", device});
    }
    pt::ptree tree;
    tree.put("root.uniqueid", "HOST-ID");
    tree.add_child("root.named_devices", array);
    std::ostringstream text;
    pt::write_json(text, tree);
    return text.str();
  }

  // Takes the mutex itself, so call it without holding the lock. False means that a stored device
  // with this certificate is disabled; a certificate of no device gives true.
  bool enabled(const std::string &pem) {
    std::lock_guard lock {nvhttp::client_store_mutex};
    return nvhttp::client_cert_enabled(pem);
  }

  TEST_F(client_store_test, re_pairing_a_stored_certificate_updates_its_entry) {
    load();
    add("phone", client_a().x509);
    add("tablet", client_b().x509);
    const auto before = devices();
    // Disabled before the second pairing, to see whether that pairing switches the device on
    // again.
    ASSERT_TRUE(nvhttp::set_client_enabled(before[0].uuid, false));

    // The same certificate, written with other line ends, pairs again under a new name.
    auto crlf_pem = client_a().x509;
    for (auto at = crlf_pem.find('\n'); at != std::string::npos; at = crlf_pem.find('\n', at + 2)) {
      crlf_pem.replace(at, 1, "\r\n");
    }
    add("new phone", crlf_pem);

    auto after = devices();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].name, "new phone");
    // Pairing again replaces the name only. The uuid stays, so references to the device remain
    // valid, and so does the flag: a disabled client cannot enable itself by pairing once more.
    EXPECT_EQ(after[0].uuid, before[0].uuid);
    EXPECT_FALSE(after[0].enabled);
    EXPECT_EQ(after[1].name, "tablet");
    EXPECT_EQ(read_tree(state_file).get_child("root.named_devices").size(), 2u);
    EXPECT_EQ(read_tree(state_file).get_child("root.named_devices").front().second.get<std::string>("name"), "new phone");
  }

  TEST_F(client_store_test, admission_among_many_entries_finds_each_known_certificate_and_no_other) {
    const auto pems = test_support::self_signed_batch(300, "client ");
    ASSERT_EQ(pems.size(), 300u);
    write_text(state_file, state_with_devices(pems));
    load();
    ASSERT_EQ(devices().size(), 300u);

    // Both ends of the list and its middle, with odd and even positions among them. Entry 298 must
    // read as enabled and its neighbour 299 as disabled, so a lookup that is off by one shows up.
    for (std::size_t index : {std::size_t {0}, std::size_t {1}, std::size_t {150}, std::size_t {298}, std::size_t {299}}) {
      SCOPED_TRACE(index);
      EXPECT_TRUE(trusted(pems[index]));
      EXPECT_EQ(enabled(pems[index]), index % 2 == 0);
    }
    EXPECT_FALSE(trusted(client_a().x509));
    EXPECT_TRUE(enabled(client_a().x509));  // a certificate of no device is not disabled
  }

  TEST_F(client_store_test, the_index_follows_unpairing_and_reloading) {
    const auto pems = test_support::self_signed_batch(4, "client ");
    ASSERT_EQ(pems.size(), 4u);
    write_text(state_file, state_with_devices(pems));
    load();

    // Removing the first device moves the others up; each keeps its own flag.
    ASSERT_TRUE(nvhttp::unpair_client("UUID-0"));
    EXPECT_FALSE(trusted(pems[0]));
    EXPECT_TRUE(enabled(pems[0]));
    for (std::size_t index = 1; index < pems.size(); ++index) {
      SCOPED_TRACE(index);
      EXPECT_TRUE(trusted(pems[index]));
      // UUID-1 has moved from position 1 to 0. If the lookup still used the old positions, pems[1]
      // would get the flag of the device after it, which is enabled, and not its own, which is
      // disabled.
      EXPECT_EQ(enabled(pems[index]), index % 2 == 0);
    }

    // This change is in the file when the reset wipes memory, so pems[1] must come back enabled
    // while the untouched pems[3] stays disabled.
    ASSERT_TRUE(nvhttp::set_client_enabled("UUID-1", true));
    reset_store();
    EXPECT_FALSE(trusted(pems[1]));
    load();
    EXPECT_TRUE(trusted(pems[1]));
    EXPECT_TRUE(enabled(pems[1]));
    EXPECT_FALSE(enabled(pems[3]));
    EXPECT_FALSE(trusted(pems[0]));

    ASSERT_TRUE(nvhttp::unpair_all_clients());
    for (const auto &pem : pems) {
      EXPECT_FALSE(trusted(pem));
      // Being "enabled" admits nobody: these certificates belong to no device any more and are
      // kept out by the trust check alone.
      EXPECT_TRUE(enabled(pem));
    }
  }
}  // namespace
