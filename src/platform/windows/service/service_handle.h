/**
 * @file src/platform/windows/service/service_handle.h
 * @brief The two handles needed to act on the host's service.
 */
#pragma once

#include <windows.h>
#include <winsvc.h>

namespace platf {
  /**
   * Handles to the local service control manager and to the service
   * "LumivaneService", owned together. Either may be null after
   * construction (the reason is logged); destruction closes the service
   * handle, then the manager's.
   */
  class service_handle_t {
  public:
    explicit service_handle_t(DWORD desired_access);
    ~service_handle_t();

    service_handle_t(const service_handle_t &) = delete;
    service_handle_t &operator=(const service_handle_t &) = delete;

    /** The service's handle; null when it could not be opened. */
    SC_HANDLE service() const {
      return service_handle;
    }

  private:
    SC_HANDLE manager_handle = nullptr;
    SC_HANDLE service_handle = nullptr;
  };
}  // namespace platf
