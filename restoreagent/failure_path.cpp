/**
 * @file restoreagent/failure_path.cpp
 * @brief The failure report, dialog and endless wait.
 */
#include "restoreagent/failure_path.h"

#include <cstdio>

#include <windows.h>
#include <winuser.h>

#include "restoreagent/state_file.h"
#include "restoreagent/tool_runner.h"

namespace restoreagent {
  namespace {
    constexpr const WCHAR *message_start = RA_WIDE("Recovery stopped safely. Error: ");
    constexpr const WCHAR *message_choices = RA_WIDE("\n\nRetry restarts recovery. Cancel leaves this screen for an administrator.\n");
    constexpr const WCHAR *message_destructive = RA_WIDE("Windows restore is incomplete. Do not select normal Windows boot.");
    constexpr const WCHAR *message_not_formatted = RA_WIDE("The target has not been formatted by this attempt.");
    // The same notice in Korean, Vietnamese and Chinese.
    constexpr const WCHAR *message_translations = RA_WIDE(
      "\n\n복구가 완료되지 않았습니다. 재시도는 복구 환경을 다시 시작합니다. 취소 후에는 관리자에게 문의하세요.\n"
      "Khôi phục chưa hoàn tất. Thử lại để khởi động lại môi trường khôi phục. Nếu hủy, hãy liên hệ quản trị viên.\n"
      "恢复未完成。重试将重新启动恢复环境。取消后请联系管理员。");

    void record_last_error(const std::string &error_text, const wide_text_t &state_path) {
      if (state_path.empty()) {
        return;
      }
      try {
        ini_set_journaled(state_path, RA_WIDE("job"), RA_WIDE("lastError"), widen(error_text));
      } catch (...) {
        // The dialog still tells the operator; the state file keeps its old value.
      }
    }

    void request_reboot() {
      try {
        run_system_tool(RA_WIDE("wpeutil.exe"), RA_WIDE("reboot"));
      } catch (...) {
        // The dialog's promise cannot be kept; the screen stays for an administrator.
      }
    }
  }  // namespace

  wide_text_t failure_message(const std::string &error_text, bool destructive) {
    return message_start + widen(error_text) + message_choices + (destructive ? message_destructive : message_not_formatted) + message_translations;
  }

  void run_failure_path(const std::string &error_text, const wide_text_t &state_path, bool destructive) {
    std::fprintf(stderr, "%s\n", error_text.c_str());
    std::fflush(stderr);
    record_last_error(error_text, state_path);
    const auto message = failure_message(error_text, destructive);
    if (MessageBoxW(nullptr, message.c_str(), failure_caption, MB_RETRYCANCEL | MB_ICONERROR) == IDRETRY) {
      request_reboot();
    }
    // The screen stays as it is until the machine restarts or an administrator takes over.
    Sleep(INFINITE);
  }

}  // namespace restoreagent
