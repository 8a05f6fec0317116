/**
 * @file winsim/src/process/command_line.cpp
 * @brief The C runtime's command-line splitting.
 */
#include "process/command_line.h"

namespace winsim::process {
  namespace {
    bool is_blank(char c) {
      return c == ' ' || c == '\t';
    }

    /// The program name: up to the first blank outside quotes.
    std::size_t read_program_name(const std::string &line, std::string &name) {
      // Each double quote flips this and is dropped from the name. For `"C:\a b\x.exe" -v` the
      // name becomes `C:\a b\x.exe`, and the returned position is that of the blank before `-v`.
      bool quoted = false;
      std::size_t position = 0;
      for (; position < line.size(); ++position) {
        const char c = line[position];
        if (c == '"') {
          quoted = !quoted;
          continue;
        }
        if (is_blank(c) && !quoted) {
          break;
        }
        name += c;
      }
      return position;
    }
  }  // namespace

  std::vector<std::string> split_command_line(const std::string &line) {
    std::vector<std::string> arguments;
    std::string current;
    auto position = read_program_name(line, current);
    // The program name is pushed even when it is empty, so the result has at least one element and
    // callers may use front().
    arguments.push_back(std::move(current));
    current.clear();

    bool in_argument = false;
    bool quoted = false;
    // Backslashes are only counted here, since their meaning depends on whether a quote follows
    // the run.
    std::size_t backslashes = 0;
    for (; position < line.size(); ++position) {
      const char c = line[position];
      if (c == '\\') {
        ++backslashes;
        in_argument = true;
        continue;
      }
      if (c == '"') {
        // A run of backslashes before a quote is halved, and an odd one left over makes the quote
        // literal. Three backslashes and a quote give one backslash and a literal quote; two and a
        // quote give one backslash and flip the quoted state.
        current.append(backslashes / 2, '\\');
        const bool escaped = backslashes % 2 == 1;
        backslashes = 0;
        // Set even though no text was added, so that `""` yields an empty argument.
        in_argument = true;
        if (escaped) {
          current += '"';
        } else if (quoted && position + 1 < line.size() && line[position + 1] == '"') {
          current += '"';
          ++position;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      // No quote followed the run, so its backslashes are all literal.
      current.append(backslashes, '\\');
      backslashes = 0;
      if (is_blank(c) && !quoted) {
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
}  // namespace winsim::process
