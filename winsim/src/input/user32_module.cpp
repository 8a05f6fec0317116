/**
 * @file winsim/src/input/user32_module.cpp
 * @brief The resident "user32.dll" module and its synthetic pointer entry
 *        points (winsim/input.h).
 */
#include <vector>

#include <windows.h>

#include <winsim/input.h>
#include <winsim/modules.h>

namespace {
  // Synthetic pointer devices are not modelled: every call fails as an
  // unsupported system would.
  extern "C" HANDLE WINAPI winsim_create_synthetic_pointer_device(int, ULONG, int) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }

  extern "C" BOOL WINAPI winsim_inject_synthetic_pointer_input(HANDLE, const void *, UINT32) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }

  extern "C" void WINAPI winsim_destroy_synthetic_pointer_device(HANDLE) {
  }
}  // namespace

namespace winsim::input {
  void install_user32(bool synthetic_pointer) {
    std::vector<modules::export_t> exports;
    if (synthetic_pointer) {
      exports.emplace_back("CreateSyntheticPointerDevice", &winsim_create_synthetic_pointer_device);
      exports.emplace_back("InjectSyntheticPointerInput", &winsim_inject_synthetic_pointer_input);
      exports.emplace_back("DestroySyntheticPointerDevice", &winsim_destroy_synthetic_pointer_device);
    }
    modules::install({"user32.dll", std::move(exports), true});
  }
}  // namespace winsim::input
