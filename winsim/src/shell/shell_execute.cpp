/**
 * @file winsim/src/shell/shell_execute.cpp
 * @brief ShellExecuteExW as a recorder with a test-supplied program.
 */
#include <memory>
#include <mutex>

#include "core/failures.h"
#include "core/handles.h"
#include "strings/utf.h"
#include "sync/waitable.h"

#include <errhandlingapi.h>
#include <shellapi.h>
#include <synchapi.h>
#include <winerror.h>
#include <winsim/shell.h>

namespace winsim::shell {
  namespace {
    // Records ShellExecuteExW calls and runs a test's function in place of the real program. A
    // call is checked, logged, possibly failed through take_failure, and then handed to the
    // function on the caller's own thread. The log and the function share one mutex, and a reset
    // clears both.
    void reset_shell();

    struct shell_state_t {
      std::mutex mutex;
      std::vector<execute_call_t> calls;
      std::function<void(const execute_call_t &)> program;

      shell_state_t() {
        core::register_reset(reset_shell);
      }
    };

    shell_state_t &shell_state() {
      static shell_state_t state;
      return state;
    }

    void reset_shell() {
      auto &state = shell_state();
      std::lock_guard lock {state.mutex};
      state.calls.clear();
      state.program = nullptr;
    }

    /// A started program; it has always ended by the time the caller sees it.
    class ended_process_t: public sync::waitable_object_t {
    public:
      // Ignores the timeout, since ShellExecuteExW opens this handle after the program function
      // has returned.
      DWORD wait(DWORD) override {
        return WAIT_OBJECT_0;
      }
    };

    std::string text_of(LPCWSTR text) {
      return text ? strings::to_utf8(text) : std::string {};
    }

    // Copies the strings, so a record outlives the caller's buffers. A null string is recorded as
    // an empty one.
    execute_call_t call_of(const SHELLEXECUTEINFOW &info) {
      return {
        text_of(info.lpVerb),
        text_of(info.lpFile),
        text_of(info.lpParameters),
        text_of(info.lpDirectory),
        info.nShow,
        info.fMask,
      };
    }
  }  // namespace

  std::vector<execute_call_t> execute_calls() {
    auto &state = shell_state();
    std::lock_guard lock {state.mutex};
    return state.calls;
  }

  void set_program(std::function<void(const execute_call_t &)> program) {
    auto &state = shell_state();
    std::lock_guard lock {state.mutex};
    // An empty function means calls succeed without running anything.
    state.program = std::move(program);
  }
}  // namespace winsim::shell

extern "C" BOOL WINAPI ShellExecuteExW(SHELLEXECUTEINFOW *pExecInfo) {
  using namespace winsim::shell;

  if (!pExecInfo || pExecInfo->cbSize != sizeof(SHELLEXECUTEINFOW) || !pExecInfo->lpFile) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }

  auto call = call_of(*pExecInfo);
  std::function<void(const execute_call_t &)> program;
  {
    auto &state = shell_state();
    std::lock_guard lock {state.mutex};
    // Logged before the failure check, so execute_calls also lists calls that then fail without
    // running the program.
    state.calls.push_back(call);
    // A copy, so the program may call set_program without destroying the function being run.
    program = state.program;
  }
  if (auto error = winsim::core::take_failure("ShellExecuteExW")) {
    SetLastError(error);
    return FALSE;
  }

  // The program runs outside the lock: it may call back into the substitute.
  if (program) {
    program(call);
  }
  pExecInfo->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(42));  // > 32 means success
  // Without this flag hProcess is left as it was; with it, the caller owns the new handle and must
  // close it.
  if (pExecInfo->fMask & SEE_MASK_NOCLOSEPROCESS) {
    pExecInfo->hProcess = winsim::core::open_handle(std::make_shared<ended_process_t>());
  }
  return TRUE;
}
