/**
 * @file src/platform/windows/system/system_error.cpp
 * @brief Windows errors logged with their system text.
 */
#include "src/platform/windows/system/system_error.h"

#include <string>

#include "src/core/logging.h"

namespace platf {
  void log_system_error(std::string_view prefix, DWORD code) {
    constexpr DWORD message_capacity = 1024;
    char message[message_capacity] {};
    // IGNORE_INSERTS keeps placeholders such as %1 as plain text, which is needed because no
    // arguments are passed for them. A failed lookup returns length 0, so the view logged below is
    // empty.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, LANG_USER_DEFAULT, message, message_capacity, nullptr);
    BOOST_LOG(error) << prefix << ": " << std::string_view(message, length);
  }

  std::filesystem::path render_device_path() {
    return {};
  }
}  // namespace platf
