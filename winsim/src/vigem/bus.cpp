/**
 * @file winsim/src/vigem/bus.cpp
 * @brief The ViGEmBus driver and the ViGEmClient calls over it: bus clients
 *        connect while the driver is installed, virtual controllers plug in,
 *        record every report and deliver notifications on a thread of their
 *        own (winsim/input.h).
 */
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <ViGEm/Client.h>

#include "core/failures.h"

#include <winsim/input.h>

// Models the ViGEm bus in memory: the C calls create clients and controllers, and the
// winsim::input functions let a test switch the bus off, read what was sent and fire
// notifications. A client must connect before vigem_target_add can plug a target in, and a target
// must be plugged in before reports or callbacks are accepted. Reports end up as raw bytes in the
// target, from where vigem_targets copies them out. Live targets sit in one map keyed by serial
// under targets_mutex, while the client counts and the installed flag are atomics outside it.
struct _VIGEM_CLIENT_T {
  bool connected = false;
};

struct _VIGEM_TARGET_T {
  int serial = 0;
  VIGEM_TARGET_TYPE type = Xbox360Wired;
  bool attached = false;
  PVIGEM_CLIENT client = nullptr;
  PFN_VIGEM_X360_NOTIFICATION x360_notification = nullptr;
  PFN_VIGEM_DS4_NOTIFICATION ds4_notification = nullptr;
  LPVOID user_data = nullptr;
  std::vector<std::vector<std::uint8_t>> reports;
};

namespace {
  // Tested when a client connects and at no other point, so switching the bus off makes new
  // connections fail but leaves connected clients working.
  std::atomic<bool> bus_installed {true};
  std::atomic<int> connected_clients {0};
  std::atomic<int> allocated_clients {0};

  // Guards the live targets and every field of a target, since tests read
  // them from their own thread and notifications come from another.
  std::mutex targets_mutex;
  std::map<int, PVIGEM_TARGET> live_targets;
  // Counts up under targets_mutex and is not reused after a free, so an old serial finds nothing
  // instead of a newer target.
  int next_serial = 1;

  // Restores the installed flag alone; clients, targets and their counts stay, because whoever
  // allocated them still has to free them.
  void reset_bus() {
    bus_installed = true;
  }

  // Hooks reset_bus into the shared reset on first use; call_once keeps later calls from
  // registering it again.
  void register_bus_reset() {
    static std::once_flag registered;
    std::call_once(registered, [] {
      winsim::core::register_reset(&reset_bus);
    });
  }

  // The type is set before the target enters the map and does not change afterwards, which is why
  // vigem_target_get_type can read it without the lock. The caller owns the result and gives it
  // back through vigem_target_free.
  PVIGEM_TARGET allocate_target(VIGEM_TARGET_TYPE type) {
    register_bus_reset();
    auto *target = new _VIGEM_TARGET_T;
    target->type = type;
    std::lock_guard lock {targets_mutex};
    target->serial = next_serial++;
    live_targets.emplace(target->serial, target);
    return target;
  }

  /** Checks shared by the calls that need a plugged-in controller of a kind. */
  VIGEM_ERROR check_plugged(PVIGEM_CLIENT vigem, PVIGEM_TARGET target, VIGEM_TARGET_TYPE type) {
    // Expects targets_mutex to be held, as attached changes under it. The order decides the error:
    // an Xbox call on an unplugged DualShock target gives VIGEM_ERROR_INVALID_TARGET, not
    // VIGEM_ERROR_TARGET_NOT_PLUGGED_IN.
    if (!vigem || !vigem->connected) {
      return VIGEM_ERROR_BUS_NOT_FOUND;
    }
    if (!target || target->type != type) {
      return VIGEM_ERROR_INVALID_TARGET;
    }
    if (!target->attached) {
      return VIGEM_ERROR_TARGET_NOT_PLUGGED_IN;
    }
    return VIGEM_ERROR_NONE;
  }

  // Takes the lock itself, so callers must not hold it. The check comes first, so a call that is
  // invalid anyway does not ask for an injected failure, and neither kind of error leaves a report
  // behind.
  template <class Report>
  VIGEM_ERROR record_report(PVIGEM_CLIENT vigem, PVIGEM_TARGET target, VIGEM_TARGET_TYPE type, const char *function, const Report &report) {
    std::lock_guard lock {targets_mutex};
    if (auto status = check_plugged(vigem, target, type); status != VIGEM_ERROR_NONE) {
      return status;
    }
    if (auto injected = winsim::core::take_failure(function)) {
      return static_cast<VIGEM_ERROR>(injected);
    }
    // Keeps the struct as plain bytes so that both report kinds fit one list; each entry is
    // sizeof(report) long, 12 bytes for an XUSB_REPORT.
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&report);
    target->reports.emplace_back(bytes, bytes + sizeof(report));
    return VIGEM_ERROR_NONE;
  }

  // Unlike record_report this does not lock: the caller already holds targets_mutex and keeps it
  // while storing the callback, and one thread cannot lock a std::mutex twice.
  VIGEM_ERROR check_registration(PVIGEM_CLIENT vigem, PVIGEM_TARGET target, VIGEM_TARGET_TYPE type, const char *function) {
    if (auto status = check_plugged(vigem, target, type); status != VIGEM_ERROR_NONE) {
      return status;
    }
    if (auto injected = winsim::core::take_failure(function)) {
      return static_cast<VIGEM_ERROR>(injected);
    }
    return VIGEM_ERROR_NONE;
  }

  /** Runs `call` on a thread of its own, as the library does, and waits for it. */
  template <class Call>
  void run_on_notification_thread(Call call) {
    std::thread notifier {call};
    notifier.join();
  }
}  // namespace

namespace winsim::input {
  void set_vigem_bus_installed(bool installed) {
    register_bus_reset();
    bus_installed = installed;
  }

  int vigem_connected_clients() {
    return connected_clients;
  }

  int vigem_allocated_clients() {
    return allocated_clients;
  }

  // Returns copies in serial order, which is the order of allocation, and includes targets that
  // are not plugged in.
  std::vector<vigem_target_t> vigem_targets() {
    std::lock_guard lock {targets_mutex};
    std::vector<vigem_target_t> targets;
    for (const auto &[serial, target] : live_targets) {
      const bool registered = target->x360_notification || target->ds4_notification;
      targets.push_back({serial, static_cast<int>(target->type), target->attached, registered, target->reports});
    }
    return targets;
  }

  bool vigem_notify_x360(int serial, std::uint8_t large_motor, std::uint8_t small_motor, std::uint8_t led_number) {
    std::unique_lock lock {targets_mutex};
    auto found = live_targets.find(serial);
    if (found == live_targets.end() || !found->second->x360_notification) {
      return false;
    }
    PVIGEM_TARGET target = found->second;
    auto notification = target->x360_notification;
    auto client = target->client;
    auto user_data = target->user_data;
    // Unlocked before the call because the callback may use functions that take targets_mutex;
    // this thread waits for the notifier, so holding the lock would deadlock. The target must not
    // be freed until the callback has returned.
    lock.unlock();
    run_on_notification_thread([=] {
      notification(client, target, large_motor, small_motor, led_number, user_data);
    });
    return true;
  }

  bool vigem_notify_ds4(int serial, std::uint8_t large_motor, std::uint8_t small_motor, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    std::unique_lock lock {targets_mutex};
    auto found = live_targets.find(serial);
    if (found == live_targets.end() || !found->second->ds4_notification) {
      return false;
    }
    PVIGEM_TARGET target = found->second;
    auto notification = target->ds4_notification;
    auto client = target->client;
    auto user_data = target->user_data;
    lock.unlock();
    run_on_notification_thread([=] {
      notification(client, target, large_motor, small_motor, DS4_LIGHTBAR_COLOR {red, green, blue}, user_data);
    });
    return true;
  }
}  // namespace winsim::input

extern "C" PVIGEM_CLIENT vigem_alloc(void) {
  register_bus_reset();
  ++allocated_clients;
  return new _VIGEM_CLIENT_T;
}

extern "C" void vigem_free(PVIGEM_CLIENT vigem) {
  if (!vigem) {
    return;
  }
  if (vigem->connected) {
    --connected_clients;
  }
  --allocated_clients;
  delete vigem;
}

extern "C" VIGEM_ERROR vigem_connect(PVIGEM_CLIENT vigem) {
  if (!vigem) {
    return VIGEM_ERROR_BUS_INVALID_HANDLE;
  }
  if (vigem->connected) {
    return VIGEM_ERROR_ALREADY_CONNECTED;
  }
  // Asked before the installed flag, so an injected error wins over VIGEM_ERROR_BUS_NOT_FOUND.
  if (auto injected = winsim::core::take_failure("vigem_connect")) {
    return static_cast<VIGEM_ERROR>(injected);
  }
  if (!bus_installed) {
    return VIGEM_ERROR_BUS_NOT_FOUND;
  }
  vigem->connected = true;
  ++connected_clients;
  return VIGEM_ERROR_NONE;
}

extern "C" void vigem_disconnect(PVIGEM_CLIENT vigem) {
  if (!vigem || !vigem->connected) {
    return;
  }
  vigem->connected = false;
  --connected_clients;
  // The driver unplugs every controller of a client that goes.
  std::lock_guard lock {targets_mutex};
  for (auto &[serial, target] : live_targets) {
    if (target->client == vigem) {
      target->attached = false;
    }
  }
}

extern "C" PVIGEM_TARGET vigem_target_x360_alloc(void) {
  return allocate_target(Xbox360Wired);
}

extern "C" PVIGEM_TARGET vigem_target_ds4_alloc(void) {
  return allocate_target(DualShock4Wired);
}

extern "C" void vigem_target_free(PVIGEM_TARGET target) {
  if (!target) {
    return;
  }
  {
    // Taken out of the map under the lock first, so vigem_targets and the notify functions cannot
    // find a target that is being deleted.
    std::lock_guard lock {targets_mutex};
    live_targets.erase(target->serial);
  }
  delete target;
}

extern "C" VIGEM_ERROR vigem_target_add(PVIGEM_CLIENT vigem, PVIGEM_TARGET target) {
  if (!vigem || !vigem->connected) {
    return VIGEM_ERROR_BUS_NOT_FOUND;
  }
  if (!target) {
    return VIGEM_ERROR_INVALID_TARGET;
  }
  if (auto injected = winsim::core::take_failure("vigem_target_add")) {
    return static_cast<VIGEM_ERROR>(injected);
  }
  std::lock_guard lock {targets_mutex};
  if (target->attached) {
    return VIGEM_ERROR_ALREADY_CONNECTED;
  }
  target->attached = true;
  // Remembered so that vigem_disconnect can tell whose targets to unplug and notifications can
  // pass the client to the callback.
  target->client = vigem;
  return VIGEM_ERROR_NONE;
}

extern "C" VIGEM_ERROR vigem_target_remove(PVIGEM_CLIENT vigem, PVIGEM_TARGET target) {
  if (!vigem || !vigem->connected) {
    return VIGEM_ERROR_BUS_NOT_FOUND;
  }
  std::lock_guard lock {targets_mutex};
  if (!target || !target->attached) {
    return VIGEM_ERROR_TARGET_NOT_PLUGGED_IN;
  }
  if (auto injected = winsim::core::take_failure("vigem_target_remove")) {
    return static_cast<VIGEM_ERROR>(injected);
  }
  target->attached = false;
  // Without callbacks the notify functions return false for this target, and a target added again
  // has to register anew. The recorded reports stay readable until vigem_target_free.
  target->x360_notification = nullptr;
  target->ds4_notification = nullptr;
  return VIGEM_ERROR_NONE;
}

extern "C" BOOL vigem_target_is_attached(PVIGEM_TARGET target) {
  std::lock_guard lock {targets_mutex};
  return target && target->attached ? TRUE : FALSE;
}

extern "C" VIGEM_TARGET_TYPE vigem_target_get_type(PVIGEM_TARGET target) {
  return target->type;
}

extern "C" VIGEM_ERROR vigem_target_x360_update(PVIGEM_CLIENT vigem, PVIGEM_TARGET target, XUSB_REPORT report) {
  return record_report(vigem, target, Xbox360Wired, "vigem_target_x360_update", report);
}

extern "C" VIGEM_ERROR vigem_target_ds4_update_ex(PVIGEM_CLIENT vigem, PVIGEM_TARGET target, DS4_REPORT_EX report) {
  return record_report(vigem, target, DualShock4Wired, "vigem_target_ds4_update_ex", report);
}

extern "C" VIGEM_ERROR vigem_target_x360_register_notification(PVIGEM_CLIENT vigem, PVIGEM_TARGET target, PFN_VIGEM_X360_NOTIFICATION notification, LPVOID user_data) {
  std::lock_guard lock {targets_mutex};
  if (auto status = check_registration(vigem, target, Xbox360Wired, "vigem_target_x360_register_notification"); status != VIGEM_ERROR_NONE) {
    return status;
  }
  // One user_data slot is enough, because the type check lets a target hold only one of the two
  // callback kinds.
  target->x360_notification = notification;
  target->user_data = user_data;
  return VIGEM_ERROR_NONE;
}

extern "C" VIGEM_ERROR vigem_target_ds4_register_notification(PVIGEM_CLIENT vigem, PVIGEM_TARGET target, PFN_VIGEM_DS4_NOTIFICATION notification, LPVOID user_data) {
  std::lock_guard lock {targets_mutex};
  if (auto status = check_registration(vigem, target, DualShock4Wired, "vigem_target_ds4_register_notification"); status != VIGEM_ERROR_NONE) {
    return status;
  }
  target->ds4_notification = notification;
  target->user_data = user_data;
  return VIGEM_ERROR_NONE;
}
