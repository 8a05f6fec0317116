/**
 * @file src/gamestream/client_store.h
 * @brief The paired-client store: the paired devices, the certificates the
 *        HTTPS client check trusts, and the client state file that keeps
 *        both, with the host's unique id, across restarts.
 *
 * This module owns the host's identity, the client state file and its lock;
 * the credentials (httpshared) build on them, never the other way round.
 *
 * One lock, `client_store_mutex`, guards the devices, the certificate store,
 * the pairing sessions and every rewrite of the client state file (and of
 * the credentials file, which is by default the same file). Functions that
 * say "caller holds the lock" never take it themselves; the others take it
 * for their whole run. In fresh-state mode (`config::flag::fresh_state`) no
 * function here reads or writes the file.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "src/core/crypto.h"

namespace httpshared {
  /**
   * The host's unique id, as 36 upper-case characters; empty until set up.
   * Kept in the client state file. Written on the main thread before the
   * servers start (or under the client-store lock by the client state load),
   * read afterwards.
   */
  extern std::string unique_id;
}  // namespace httpshared

namespace nvhttp {
  /** Whether this run keeps no state (`config::flag::fresh_state`). */
  bool fresh_state();

  /** One paired device. */
  struct named_device_t {
    std::string name;  ///< typed with the PIN; empty for console pairing and imported entries
    std::string uuid;  ///< 36-character upper-case id made when the device was added
    std::string cert;  ///< the client certificate as PEM text
    bool enabled = true;  ///< a disabled device stays paired but is refused on HTTPS
  };

  /** The client-store lock. */
  extern std::mutex client_store_mutex;

  /** The paired devices in the order they were added (loaded ones in file order). */
  extern std::vector<named_device_t> named_devices;

  /** The certificates the HTTPS client check verifies against. */
  extern crypto::client_cert_store_t client_cert_store;

  /**
   * @brief Read the client state file into the devices, the certificate
   *        store and the unique id. Caller holds the lock.
   *
   * First removes the temporary files that interrupted saves left beside
   * the file. A missing or empty file, or one whose "root.uniqueid" is
   * missing, empty or not text, gives a new unique id, which is saved at
   * once so that it survives a restart. Every device entry that reads is
   * loaded; each one that lacks a required key is logged at error level
   * (and kept in the file by later saves). A file that cannot be read or
   * parsed at all is logged at error level and changes neither the devices
   * nor the store; the unique id then stays, or is made for this run.
   */
  void load_client_state();

  /**
   * @brief Rewrite the client state file from the devices and the unique id,
   *        keeping the file's other top-level keys and the device entries
   *        it holds that could not be read. Caller holds the lock.
   *
   * Holds the state file's lock file (see `rewrite_lock_path`) from the
   * read to the replacement, waiting while another process holds it.
   *
   * @return false, after an error line, when the existing file cannot be
   *         read (it is then left as it is), the lock cannot be taken, or
   *         the new file cannot be written (the old one stays whole).
   */
  bool save_client_state();

  /**
   * @brief Append a new enabled device and save; a certificate that a device
   *        already has (the same certificate, however its text is laid out)
   *        gives that device the new name and text instead, keeping its id
   *        and enabled flag. Caller holds the lock.
   * @return false when the save failed; the devices then stay as they were.
   */
  bool add_paired_client(const std::string &name, const std::string &cert);

  /** The devices as a JSON array of {"name", "uuid", "enabled"}; no certificates. */
  nlohmann::json client_list_json();

  /**
   * @brief Enable or disable the first device with this uuid and save.
   * @return false when no device has the uuid, or the save failed (the
   *         device then keeps its old flag).
   */
  bool set_client_enabled(const std::string &uuid, bool enabled);

  /**
   * @brief Remove every device with this uuid, save, and rebuild the
   *        certificate store from the devices left.
   * @return true when a device was removed and the file written; false
   *         leaves devices, store and file as they were.
   */
  bool unpair_client(const std::string &uuid);

  /**
   * @brief Remove every device and empty the certificate store.
   * @return false when the save failed; nothing is then removed.
   */
  bool unpair_all_clients();

  /**
   * @brief The enabled flag of the first device whose certificate is the one
   *        in `pem` (same text, or the same certificate written differently);
   *        true when no device has it. One look-up in an index of the
   *        devices by certificate digest. Caller holds the lock.
   */
  bool client_cert_enabled(const std::string &pem);

  /** A JSON file read into a property tree, or why it could not be. */
  struct json_file_t {
    enum class state_e {
      absent,  ///< no such file
      empty,  ///< nothing in it but white space
      read,  ///< `tree` holds it
      unreadable,  ///< not a regular file, not readable or not JSON: `error` says which
    };

    state_e state = state_e::absent;
    boost::property_tree::ptree tree;
    std::string error;
    /// When read: whether the top level is a JSON object. The tree of an
    /// empty array is that of an empty object, and a bare value ("x", null)
    /// gives a tree that takes members but can no longer be written.
    bool top_level_object = false;
  };

  /**
   * @brief Read a JSON file with the property-tree reader; a file nested
   *        deeper than the JSON input limit is unreadable. Never throws;
   *        logs nothing (callers report `error` in their own words).
   */
  json_file_t read_json_file(const std::string &path);

  /**
   * @brief The lock file that every process rewriting `path` locks (with
   *        `platf::file_lock_t`) from reading it to replacing it: `path`
   *        + ".lock", beside it.
   */
  std::string rewrite_lock_path(const std::string &path);
}  // namespace nvhttp
