/**
 * @file winsim/src/process/own_command_line.cpp
 * @brief GetCommandLineW: the real arguments as one Windows command line.
 */
#include <fstream>
#include <iterator>
#include <string>

#include <processenv.h>

#include "strings/utf.h"

namespace {
  /// One argument as the C runtime's splitting gives it back: quoted when it
  /// holds blanks or quotes, with quotes and the backslashes before them escaped.
  std::string quoted(const std::string &argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
      return argument;
    }
    std::string text = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
      if (c == '\\') {
        ++backslashes;
        text += c;
        continue;
      }
      if (c == '"') {
        text.append(backslashes + 1, '\\');
      }
      backslashes = 0;
      text += c;
    }
    text.append(backslashes, '\\');
    return text + '"';
  }

  std::u16string read_own_command_line() {
    std::ifstream in {"/proc/self/cmdline", std::ios::binary};
    const std::string raw {std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {}};
    std::string line;
    std::size_t start = 0;
    while (start < raw.size()) {
      const auto end = raw.find('\0', start);
      const auto argument = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
      line += (line.empty() ? "" : " ") + quoted(argument);
      start = end == std::string::npos ? raw.size() : end + 1;
    }
    return winsim::strings::to_utf16(line);
  }
}  // namespace

extern "C" LPWSTR WINAPI GetCommandLineW(void) {
  static std::u16string line = read_own_command_line();
  return line.data();
}
