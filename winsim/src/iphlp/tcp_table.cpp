/**
 * @file winsim/src/iphlp/tcp_table.cpp
 * @brief GetTcpTable over Linux's /proc/net/tcp and /proc/net/tcp6, or over
 *        the rows a test set.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <arpa/inet.h>

#include "core/failures.h"

#include <iphlpapi.h>
#include <winerror.h>
#include <winsim/iphlp.h>

namespace winsim::iphlp {
  namespace {
    /// Linux's TCP states (include/net/tcp_states.h) in Windows' numbering.
    DWORD mib_state(unsigned linux_state) {
      switch (linux_state) {
        case 0x01:
          return MIB_TCP_STATE_ESTAB;
        case 0x02:
          return MIB_TCP_STATE_SYN_SENT;
        case 0x03:
          return MIB_TCP_STATE_SYN_RCVD;
        case 0x04:
          return MIB_TCP_STATE_FIN_WAIT1;
        case 0x05:
          return MIB_TCP_STATE_FIN_WAIT2;
        case 0x06:
          return MIB_TCP_STATE_TIME_WAIT;
        case 0x08:
          return MIB_TCP_STATE_CLOSE_WAIT;
        case 0x09:
          return MIB_TCP_STATE_LAST_ACK;
        case 0x0A:
          return MIB_TCP_STATE_LISTEN;
        case 0x0B:
          return MIB_TCP_STATE_CLOSING;
        default:
          return MIB_TCP_STATE_CLOSED;
      }
    }

    /// "AABBCCDD:PPPP": the address as the kernel prints its 32-bit words
    /// (memory order read in host order, so the value is in network order),
    /// the port in host order. Words of an IPv6 address come in order.
    struct endpoint_t {
      std::vector<std::uint32_t> words;
      std::uint16_t port;
    };

    std::optional<endpoint_t> parse_endpoint(const std::string &text) {
      auto colon = text.find(':');
      if (colon == std::string::npos || (colon != 8 && colon != 32)) {
        return std::nullopt;
      }
      endpoint_t endpoint {};
      for (std::size_t i = 0; i < colon; i += 8) {
        endpoint.words.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(i, 8), nullptr, 16)));
      }
      endpoint.port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
      return endpoint;
    }

    /// The IPv4 address of an endpoint: itself, or the IPv4 part of an
    /// IPv4-mapped IPv6 address (::ffff:a.b.c.d); none for other IPv6 addresses.
    std::optional<DWORD> ipv4_address(const endpoint_t &endpoint) {
      if (endpoint.words.size() == 1) {
        return endpoint.words[0];
      }
      // Indexing up to 3 is valid because parse_endpoint yields either one word or four. The
      // constant goes through htonl since the words are held in network order.
      if (endpoint.words[0] == 0 && endpoint.words[1] == 0 && endpoint.words[2] == htonl(0x0000FFFF)) {
        return endpoint.words[3];
      }
      return std::nullopt;
    }

    // Appends to rows, so several files can be gathered into one table. A file that cannot be
    // opened simply adds nothing, as every getline fails.
    void read_rows(const char *file, std::vector<MIB_TCPROW> &rows) {
      std::ifstream in(file);
      std::string line;
      std::getline(in, line);  // column titles
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local_text, remote_text;
        unsigned state = 0;
        // std::hex affects only the state, the sole number extracted here: "0A" is read as 10, a
        // listening socket. Read as decimal it would stop at the 0.
        if (!(fields >> slot >> local_text >> remote_text >> std::hex >> state)) {
          continue;
        }

        std::optional<endpoint_t> local, remote;
        try {
          local = parse_endpoint(local_text);
          remote = parse_endpoint(remote_text);
        }
        catch (const std::logic_error &) {
          continue;  // not hexadecimal: not a row
        }
        if (!local || !remote) {
          continue;
        }
        auto local_address = ipv4_address(*local);
        auto remote_address = ipv4_address(*remote);
        // A row is kept only if both ends have an IPv4 form, because MIB_TCPROW has no room for an
        // IPv6 address.
        if (!local_address || !remote_address) {
          continue;
        }

        MIB_TCPROW row {};
        row.dwState = mib_state(state);
        row.dwLocalAddr = *local_address;
        // The row holds ports in network order, so the host-order value parsed from the text is
        // swapped on a little-endian machine: 0x1F90 is stored as 0x901F.
        row.dwLocalPort = htons(local->port);
        row.dwRemoteAddr = *remote_address;
        row.dwRemotePort = htons(remote->port);
        rows.push_back(row);
      }
    }

    auto sort_key(const MIB_TCPROW &row) {
      return std::make_tuple(ntohl(row.dwLocalAddr), ntohs(static_cast<std::uint16_t>(row.dwLocalPort)),
                             ntohl(row.dwRemoteAddr), ntohs(static_cast<std::uint16_t>(row.dwRemotePort)));
    }

    struct scripted_rows_t {
      std::mutex mutex;
      std::optional<std::vector<MIB_TCPROW>> rows;  ///< empty: the machine's table
    };

    scripted_rows_t &scripted_rows() {
      static scripted_rows_t scripted;
      return scripted;
    }

    void forget_scripted_rows() {
      auto &scripted = scripted_rows();
      std::lock_guard lock {scripted.mutex};
      scripted.rows.reset();
    }

    // The result stays in network order, the same form read_rows stores, so supplied rows and
    // machine rows can share sort_key.
    DWORD parse_ipv4(const std::string &text) {
      in_addr address {};
      if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        throw std::invalid_argument("not an IPv4 address: " + text);
      }
      return address.s_addr;
    }

    MIB_TCPROW to_row(const tcp_row_t &row) {
      MIB_TCPROW table_row {};
      table_row.dwState = row.state;
      table_row.dwLocalAddr = parse_ipv4(row.local_address);
      table_row.dwLocalPort = htons(row.local_port);
      table_row.dwRemoteAddr = parse_ipv4(row.remote_address);
      table_row.dwRemotePort = htons(row.remote_port);
      return table_row;
    }

    std::vector<MIB_TCPROW> machine_rows() {
      std::vector<MIB_TCPROW> rows;
      read_rows("/proc/net/tcp", rows);
      read_rows("/proc/net/tcp6", rows);
      return rows;
    }

    // The lock covers only the check and copy of the supplied rows; it is released before the
    // /proc files are read. An empty supplied vector still counts as set and gives an empty table.
    std::vector<MIB_TCPROW> current_rows() {
      {
        auto &scripted = scripted_rows();
        std::lock_guard lock {scripted.mutex};
        if (scripted.rows) {
          return *scripted.rows;
        }
      }
      return machine_rows();
    }
  }  // namespace

  void set_tcp_rows(const std::vector<tcp_row_t> &rows) {
    // All rows are converted before shared state is touched, so an invalid address throws and
    // leaves the earlier rows in force.
    std::vector<MIB_TCPROW> table_rows;
    for (const auto &row : rows) {
      table_rows.push_back(to_row(row));
    }
    core::register_reset(forget_scripted_rows);
    auto &scripted = scripted_rows();
    std::lock_guard lock {scripted.mutex};
    scripted.rows = std::move(table_rows);
  }
}  // namespace winsim::iphlp

extern "C" ULONG WINAPI GetTcpTable(PMIB_TCPTABLE TcpTable, PULONG SizePointer, BOOL Order) {
  using namespace winsim::iphlp;

  if (!SizePointer) {
    return ERROR_INVALID_PARAMETER;
  }
  if (auto error = winsim::core::take_failure("GetTcpTable")) {
    return error;
  }

  auto rows = current_rows();
  if (Order) {
    std::sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) {
      return sort_key(a) < sort_key(b);
    });
  }

  // Space for at least one row is asked for even when there are none, matching the one-element
  // array MIB_TCPTABLE declares. Three rows need 4 + 3 * 20 = 64 bytes, and an empty table needs
  // 24.
  auto needed = static_cast<ULONG>(offsetof(MIB_TCPTABLE, table) + std::max<std::size_t>(rows.size(), 1) * sizeof(MIB_TCPROW));
  if (!TcpTable || *SizePointer < needed) {
    *SizePointer = needed;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // Reached only once the buffer is known to hold all rows, so a call that is too small leaves the
  // table untouched and changes just the size.
  TcpTable->dwNumEntries = static_cast<DWORD>(rows.size());
  if (!rows.empty()) {  // an empty vector's data() may be null, which memcpy must not get
    std::memcpy(reinterpret_cast<char *>(TcpTable) + offsetof(MIB_TCPTABLE, table), rows.data(), rows.size() * sizeof(MIB_TCPROW));
  }
  return NO_ERROR;
}
