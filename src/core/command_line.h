/**
 * @file src/core/command_line.h
 * @brief Splitting a command line into arguments by the Windows rules.
 */
#pragma once

#include <string>
#include <vector>

namespace util {
  namespace detail {
    template <class Char>
    bool is_command_line_blank(Char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
  }  // namespace detail

  /**
   * @brief The arguments of a Windows command line.
   *
   * Blanks outside double quotes separate arguments; double quotes group and
   * are removed. Backslashes are literal except before a double quote: 2n of
   * them then give n backslashes and the quote delimits, 2n+1 give n
   * backslashes and a literal quote. A pair of quotes gives an empty
   * argument. A blank or empty line gives no argument.
   */
  template <class Char>
  std::vector<std::basic_string<Char>> split_winmain(const std::basic_string<Char> &line) {
    std::vector<std::basic_string<Char>> arguments;
    std::basic_string<Char> current;
    bool in_argument = false;
    bool quoted = false;
    std::size_t backslashes = 0;

    for (Char c : line) {
      if (c == '\\') {
        ++backslashes;
        in_argument = true;
        continue;
      }
      if (c == '"') {
        current.append(backslashes / 2, '\\');
        if (backslashes % 2 == 0) {
          quoted = !quoted;
        } else {
          current += c;
        }
        backslashes = 0;
        in_argument = true;
        continue;
      }
      current.append(backslashes, '\\');
      backslashes = 0;
      if (detail::is_command_line_blank(c) && !quoted) {
        if (in_argument) {
          arguments.push_back(std::move(current));
          current.clear();
          in_argument = false;
        }
        continue;
      }
      current += c;
      in_argument = true;
    }
    current.append(backslashes, '\\');
    if (in_argument) {
      arguments.push_back(std::move(current));
    }
    return arguments;
  }
}  // namespace util
