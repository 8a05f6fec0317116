/**
 * @file winsim/src/iphlp/machine_adapters.cpp
 * @brief The machine's network interfaces through getifaddrs.
 */
#include <algorithm>
#include <cstring>
#include <memory>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

#include "iphlp/adapter_records.h"

namespace winsim::iphlp {
  namespace {
    using interface_list_t = std::unique_ptr<ifaddrs, decltype(&freeifaddrs)>;

    // Interfaces are matched by name because getifaddrs returns one entry per address, so one
    // interface can appear several times. The reference is valid only until the next push_back, so
    // it must not be kept across calls.
    adapter_record_t &record_for(std::vector<adapter_record_t> &records, const char *name) {
      auto found = std::find_if(records.begin(), records.end(), [name](const adapter_record_t &record) {
        return record.name == name;
      });
      if (found != records.end()) {
        return *found;
      }
      records.push_back({name, {}, {}});
      return records.back();
    }

    void add_address(adapter_record_t &record, const sockaddr *address) {
      net::ip_address_t unicast;
      if (address->sa_family == AF_INET) {
        auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
        std::memcpy(unicast.bytes.data(), &v4->sin_addr, 4);
      } else {
        // Everything that is not AF_INET is read as IPv6, which holds because the caller passes
        // only those two families.
        auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
        unicast.v6 = true;
        std::memcpy(unicast.bytes.data(), &v6->sin6_addr, 16);
        unicast.scope_id = v6->sin6_scope_id;
      }
      record.unicast.push_back(unicast);
    }

    void set_physical_address(adapter_record_t &record, const ifaddrs &entry) {
      if (entry.ifa_flags & IFF_LOOPBACK) {
        return;
      }
      auto *link = reinterpret_cast<const sockaddr_ll *>(entry.ifa_addr);
      // Caps the reported length at the size of sll_addr, so a longer hardware address is cut
      // short rather than read past the array.
      auto length = std::min<std::size_t>(link->sll_halen, sizeof(link->sll_addr));
      record.physical_address.assign(link->sll_addr, link->sll_addr + length);
    }
  }  // namespace

  std::vector<adapter_record_t> machine_adapters() {
    ifaddrs *first = nullptr;
    if (getifaddrs(&first) != 0) {
      return {};
    }
    // Frees the list on every way out, including an exception while the records grow.
    interface_list_t list {first, &freeifaddrs};

    std::vector<adapter_record_t> records;
    for (auto *entry = first; entry; entry = entry->ifa_next) {
      // Looked up before the null check, so an interface without any address still gets a record.
      auto &record = record_for(records, entry->ifa_name);
      if (!entry->ifa_addr) {
        continue;
      }
      switch (entry->ifa_addr->sa_family) {
        case AF_PACKET:
          set_physical_address(record, *entry);
          break;
        case AF_INET:
        case AF_INET6:
          add_address(record, entry->ifa_addr);
          break;
        default:
          break;
      }
    }
    return records;
  }

}  // namespace winsim::iphlp
