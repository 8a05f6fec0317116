/**
 * @file winsim/src/vigem/bus.cpp
 * @brief The ViGEmBus driver and the ViGEmClient calls over it: bus clients
 *        connect while the driver is installed (winsim/input.h).
 */
#include <atomic>
#include <mutex>

#include <ViGEm/Client.h>

#include "core/failures.h"

#include <winsim/input.h>

struct _VIGEM_CLIENT_T {
  bool connected = false;
};

struct _VIGEM_TARGET_T {
  bool attached = false;
};

namespace {
  std::atomic<bool> bus_installed {true};
  std::atomic<int> connected_clients {0};
  std::atomic<int> allocated_clients {0};

  void reset_bus() {
    bus_installed = true;
  }

  void register_bus_reset() {
    static std::once_flag registered;
    std::call_once(registered, [] {
      winsim::core::register_reset(&reset_bus);
    });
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
  if (vigem && vigem->connected) {
    vigem->connected = false;
    --connected_clients;
  }
}

extern "C" void vigem_target_free(PVIGEM_TARGET target) {
  delete target;
}

extern "C" VIGEM_ERROR vigem_target_remove(PVIGEM_CLIENT vigem, PVIGEM_TARGET target) {
  if (!vigem || !vigem->connected) {
    return VIGEM_ERROR_BUS_NOT_FOUND;
  }
  if (!target || !target->attached) {
    return VIGEM_ERROR_TARGET_NOT_PLUGGED_IN;
  }
  target->attached = false;
  return VIGEM_ERROR_NONE;
}

extern "C" BOOL vigem_target_is_attached(PVIGEM_TARGET target) {
  return target && target->attached ? TRUE : FALSE;
}
