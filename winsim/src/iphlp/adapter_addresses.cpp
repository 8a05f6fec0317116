/**
 * @file winsim/src/iphlp/adapter_addresses.cpp
 * @brief GetAdaptersAddresses over the machine's interfaces or the adapters
 *        a test set, laid out in the caller's buffer as Windows does.
 */
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/failures.h"
#include "iphlp/adapter_records.h"
#include "strings/utf.h"

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <winerror.h>
#include <winsim/iphlp.h>

namespace winsim::iphlp {
  namespace {
    // Answers GetAdaptersAddresses from a list of adapter records, either the ones a caller of
    // set_adapters supplied or the ones machine_adapters reads from the system. The choice lives
    // in one mutex-guarded control object, and use_machine_adapters drops the supplied list again.
    // The API call copies the list and then runs lay_out twice over that copy: first with no
    // buffer to learn the size, then into the caller's buffer. Both passes must place the same
    // records in the same order, or the size computed first would not match what is written.
    void use_machine_adapters();

    struct adapters_control_t {
      std::mutex mutex;
      // No value means the machine's interfaces are used, while an empty vector is a deliberate
      // answer of "no adapters" and makes the API return ERROR_NO_DATA.
      std::optional<std::vector<adapter_record_t>> adapters;

      adapters_control_t() {
        // Runs once, when the function-local static is first built, so the reset is registered
        // before a list can be stored.
        core::register_reset(use_machine_adapters);
      }
    };

    adapters_control_t &adapters_control() {
      static adapters_control_t control;
      return control;
    }

    void use_machine_adapters() {
      auto &control = adapters_control();
      std::lock_guard lock {control.mutex};
      control.adapters.reset();
    }

    adapter_record_t to_record(const adapter_t &adapter) {
      adapter_record_t record {adapter.name, {adapter.physical_address.begin(), adapter.physical_address.end()}, {}};
      // Keeps the copy into the fixed PhysicalAddress array in lay_out within bounds.
      if (record.physical_address.size() > MAX_ADAPTER_ADDRESS_LENGTH) {
        throw std::invalid_argument("physical address longer than 8 bytes");
      }
      for (const auto &text : adapter.unicast_addresses) {
        auto address = net::parse_ip(text);
        if (!address) {
          throw std::invalid_argument("not an IP address: " + text);
        }
        record.unicast.push_back(*address);
      }
      return record;
    }

    // Any family other than AF_UNSPEC and AF_INET6 would be treated as AF_INET, so the API entry
    // rejects others beforehand. With AF_INET, an IPv4 address compares false with false and is
    // kept, while an IPv6 one is dropped.
    bool wanted(const net::ip_address_t &address, ULONG family) {
      return family == AF_UNSPEC || (family == AF_INET6) == address.v6;
    }

    /**
     * Places records one after the other in a buffer, each at its alignment.
     * Without a buffer it only counts, which gives the size to ask for.
     */
    class buffer_layout_t {
    public:
      explicit buffer_layout_t(BYTE *buffer):
          buffer(buffer) {}

      template<class T>
      T *place(std::size_t count = 1) {
        // Rounds the offset up to the type's alignment: with 13 bytes used and an alignment of 8,
        // 20 / 8 * 8 gives 16. Only the offset is aligned, so the buffer itself must start
        // suitably aligned.
        used = (used + alignof(T) - 1) / alignof(T) * alignof(T);
        auto *slot = buffer ? reinterpret_cast<T *>(buffer + used) : nullptr;
        if (slot) {
          std::memset(slot, 0, sizeof(T) * count);
        }
        used += sizeof(T) * count;
        return slot;
      }

      std::size_t size() const {
        return used;
      }

    private:
      BYTE *buffer;
      std::size_t used = 0;
    };

    // The extra character is the terminator; it is never written explicitly because place has
    // already zeroed the slot.
    template<class char_t>
    char_t *place_text(buffer_layout_t &layout, const std::basic_string<char_t> &text) {
      auto *copy = layout.place<char_t>(text.size() + 1);
      if (copy) {
        std::copy(text.begin(), text.end(), copy);
      }
      return copy;
    }

    void place_socket_address(buffer_layout_t &layout, const net::ip_address_t &address, SOCKET_ADDRESS &target, bool writing) {
      if (address.v6) {
        auto *v6 = layout.place<SOCKADDR_IN6>();
        // The space is reserved before this return, so the counting pass advances exactly as far
        // as the writing pass.
        if (!writing) {
          return;
        }
        v6->sin6_family = AF_INET6;
        std::memcpy(v6->sin6_addr.u.Byte, address.bytes.data(), 16);
        v6->sin6_scope_id = address.scope_id;
        target = {reinterpret_cast<LPSOCKADDR>(v6), sizeof(SOCKADDR_IN6)};
        return;
      }
      auto *v4 = layout.place<SOCKADDR_IN>();
      if (!writing) {
        return;
      }
      v4->sin_family = AF_INET;
      std::memcpy(&v4->sin_addr, address.bytes.data(), 4);
      target = {reinterpret_cast<LPSOCKADDR>(v4), sizeof(SOCKADDR_IN)};
    }

    /** Lays out every adapter with its addresses; returns the first record (empty when only counting). */
    PIP_ADAPTER_ADDRESSES lay_out(buffer_layout_t &layout, const std::vector<adapter_record_t> &adapters, ULONG family, bool writing) {
      PIP_ADAPTER_ADDRESSES first = nullptr;
      // Points at the field that must receive the next record: first the local head, then the Next
      // of the latest record. The last Next stays null because its record was zeroed.
      PIP_ADAPTER_ADDRESSES *link = &first;
      IF_INDEX index = 0;
      for (const auto &adapter : adapters) {
        auto *record = layout.place<IP_ADAPTER_ADDRESSES>();
        auto *name = place_text(layout, adapter.name);
        auto *friendly_name = place_text(layout, strings::to_utf16(adapter.name));
        // Gives DnsSuffix a real empty string to point to instead of a null pointer.
        auto *no_suffix = place_text(layout, std::u16string {});
        if (writing) {
          record->Length = sizeof(IP_ADAPTER_ADDRESSES);
          record->IfIndex = ++index;
          record->AdapterName = name;
          record->FriendlyName = friendly_name;
          record->Description = friendly_name;
          record->DnsSuffix = no_suffix;
          std::copy(adapter.physical_address.begin(), adapter.physical_address.end(), record->PhysicalAddress);
          record->PhysicalAddressLength = static_cast<ULONG>(adapter.physical_address.size());
          *link = record;
          link = &record->Next;
        }

        PIP_ADAPTER_UNICAST_ADDRESS *unicast_link = writing ? &record->FirstUnicastAddress : nullptr;
        for (const auto &address : adapter.unicast) {
          if (!wanted(address, family)) {
            continue;
          }
          auto *unicast = layout.place<IP_ADAPTER_UNICAST_ADDRESS>();
          SOCKET_ADDRESS ignored {};
          // When counting, unicast is null and must not be dereferenced, so a dummy target is
          // passed.
          place_socket_address(layout, address, writing ? unicast->Address : ignored, writing);
          if (writing) {
            unicast->Length = sizeof(IP_ADAPTER_UNICAST_ADDRESS);
            *unicast_link = unicast;
            unicast_link = &unicast->Next;
          }
        }
      }
      return first;
    }
  }  // namespace

  void set_adapters(std::vector<adapter_t> adapters) {
    // Conversion may throw, so it finishes before the lock is taken; a bad adapter leaves the
    // previous list in place.
    std::vector<adapter_record_t> records;
    for (const auto &adapter : adapters) {
      records.push_back(to_record(adapter));
    }
    auto &control = adapters_control();
    std::lock_guard lock {control.mutex};
    control.adapters = std::move(records);
  }
}  // namespace winsim::iphlp

extern "C" ULONG WINAPI GetAdaptersAddresses(ULONG Family, ULONG, PVOID, PIP_ADAPTER_ADDRESSES AdapterAddresses, PULONG SizePointer) {
  using namespace winsim::iphlp;
  if (!SizePointer || (Family != AF_UNSPEC && Family != AF_INET && Family != AF_INET6)) {
    return ERROR_INVALID_PARAMETER;
  }

  if (auto error = winsim::core::take_failure("GetAdaptersAddresses")) {
    return error;
  }

  std::vector<adapter_record_t> adapters;
  {
    auto &control = adapters_control();
    std::lock_guard lock {control.mutex};
    // The copy lets both layout passes see the same adapters even if another thread calls
    // set_adapters meanwhile.
    adapters = control.adapters ? *control.adapters : machine_adapters();
  }
  if (adapters.empty()) {
    return ERROR_NO_DATA;
  }

  buffer_layout_t counting {nullptr};
  lay_out(counting, adapters, Family, false);
  // A buffer of exactly the counted size is accepted. The size is written back only when the call
  // asks for more room, not on success.
  if (!AdapterAddresses || counting.size() > *SizePointer) {
    *SizePointer = static_cast<ULONG>(counting.size());
    return ERROR_BUFFER_OVERFLOW;
  }

  buffer_layout_t writing {reinterpret_cast<BYTE *>(AdapterAddresses)};
  lay_out(writing, adapters, Family, true);
  return NO_ERROR;
}
