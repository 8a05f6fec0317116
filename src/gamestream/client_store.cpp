/**
 * @file src/gamestream/client_store.cpp
 * @brief The paired devices, their certificate store and the client state file.
 */
#include "src/gamestream/client_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "src/config/config.h"
#include "src/core/file_util.h"
#include "src/core/logging.h"
#include "src/core/util.h"

namespace pt = boost::property_tree;

namespace httpshared {
  std::string unique_id;
}  // namespace httpshared

namespace nvhttp {
  std::mutex client_store_mutex;
  std::vector<named_device_t> named_devices;
  crypto::client_cert_store_t client_cert_store;

  namespace {
    bool fresh_state() {
      return config::general.flags & config::flag::fresh_state;
    }

    const std::string &state_path() {
      return config::nvhttp.file_state;
    }

    bool state_file_exists() {
      std::error_code ec;
      return std::filesystem::exists(state_path(), ec);
    }

    pt::ptree device_array(const std::vector<named_device_t> &devices) {
      pt::ptree array;
      for (const auto &device : devices) {
        pt::ptree entry;
        entry.put("name", device.name);
        entry.put("cert", device.cert);
        entry.put("uuid", device.uuid);
        entry.put("enabled", device.enabled);
        array.push_back({"", std::move(entry)});
      }
      return array;
    }

    named_device_t new_device(std::string name, std::string cert) {
      return {std::move(name), util::uuid_t::generate().string(), std::move(cert), true};
    }

    /** Devices of the older layout: a "certs" array per client, all unnamed and enabled. */
    void read_legacy_devices(const pt::ptree &root, std::vector<named_device_t> &devices) {
      auto legacy = root.get_child_optional("devices");
      if (!legacy) {
        return;
      }
      for (const auto &[key, client] : *legacy) {
        client.get<std::string>("uniqueid");  // required, though its value is not used
        auto certs = client.get_child_optional("certs");
        if (!certs) {
          continue;
        }
        for (const auto &[cert_key, cert] : *certs) {
          devices.push_back(new_device({}, cert.get_value<std::string>()));
        }
      }
    }

    void read_named_devices(const pt::ptree &root, std::vector<named_device_t> &devices) {
      auto named = root.get_child_optional("named_devices");
      if (!named) {
        return;
      }
      for (const auto &[key, entry] : *named) {
        devices.push_back({
          entry.get<std::string>("name"),
          entry.get<std::string>("uuid"),
          entry.get<std::string>("cert"),
          entry.get_optional<bool>("enabled").value_or(true),
        });
      }
    }

    /** The devices of a file's "root"; throws the property tree's error for a missing key. */
    std::vector<named_device_t> read_devices(const pt::ptree &tree) {
      std::vector<named_device_t> devices;
      if (auto root = tree.get_child_optional("root")) {
        read_legacy_devices(*root, devices);
        read_named_devices(*root, devices);
      }
      return devices;
    }

    /** The file with "root" replaced by the unique id and `devices`; other keys stay. */
    bool write_state(const std::vector<named_device_t> &devices) {
      pt::ptree tree;
      if (state_file_exists()) {
        try {
          pt::read_json(state_path(), tree);
          read_devices(tree);  // a root that cannot be read is not replaced either
        } catch (const pt::ptree_error &e) {
          // Never overwrite what could not be read: it may hold paired clients or credentials.
          BOOST_LOG(error) << "Couldn't read " << state_path() << ": " << e.what();
          return false;
        }
      }

      tree.erase("root");
      pt::ptree root;
      root.put("uniqueid", httpshared::unique_id);
      root.add_child("named_devices", device_array(devices));
      tree.add_child("root", std::move(root));

      std::ostringstream text;
      pt::write_json(text, tree, true);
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

  }  // namespace

  void load_client_state() {
    if (!state_file_exists()) {
      BOOST_LOG(info) << "File " << state_path() << " doesn't exist";
      httpshared::unique_id = util::uuid_t::generate().string();
      // Written at once, so that clients see the same id after a restart.
      write_state(named_devices);
      return;
    }

    try {
      pt::ptree tree;
      pt::read_json(state_path(), tree);

      auto unique_id = tree.get_optional<std::string>("root.uniqueid");
      httpshared::unique_id = unique_id ? *unique_id : util::uuid_t::generate().string();

      auto devices = read_devices(tree);
      rebuild_cert_store(devices);
      named_devices = std::move(devices);

      if (!unique_id) {
        write_state(named_devices);
      }
    } catch (const pt::ptree_error &e) {
      BOOST_LOG(error) << "Couldn't read " << state_path() << ": " << e.what();
      // Clients need some id; this one lasts for the run, since the unreadable file is never overwritten.
      if (httpshared::unique_id.empty()) {
        httpshared::unique_id = util::uuid_t::generate().string();
      }
    }
  }

  bool save_client_state() {
    return write_state(named_devices);
  }

  bool add_paired_client(const std::string &name, const std::string &cert) {
    named_devices.push_back(new_device(name, cert));
    return persist(named_devices);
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
    return removed > 0;
  }

  bool unpair_all_clients() {
    std::lock_guard lock {client_store_mutex};
    if (!persist({})) {
      return false;
    }
    named_devices.clear();
    client_cert_store.clear();
    return true;
  }

  bool client_cert_enabled(const std::string &pem) {
    // The stored text is what the client sent when pairing; it may be laid
    // out differently (line ends, say) from OpenSSL's text of the same
    // certificate, so a device also matches by the certificate itself.
    auto certificate = crypto::x509_from_pem(pem);
    auto device = std::find_if(named_devices.begin(), named_devices.end(), [&](const named_device_t &candidate) {
      if (candidate.cert == pem) {
        return true;
      }
      auto stored = crypto::x509_from_pem(candidate.cert);
      return certificate && stored && X509_cmp(certificate.get(), stored.get()) == 0;
    });
    return device == named_devices.end() || device->enabled;
  }
}  // namespace nvhttp
