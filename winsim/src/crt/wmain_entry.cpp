/**
 * @file winsim/src/crt/wmain_entry.cpp
 * @brief The C runtime's start of a program written with `wmain`, as
 *        -municode gives it on Windows: the arguments reach it as UTF-16.
 *
 * Built into the static library winsim_wmain, which only such programs link.
 */
#include <string>
#include <vector>

#include <winnt.h>

#include "strings/utf.h"

int wmain(int argc, WCHAR *argv[]);

int main(int argc, char *argv[]) {
  std::vector<std::u16string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int index = 0; index < argc; ++index) {
    arguments.push_back(winsim::strings::to_utf16(argv[index]));
  }
  std::vector<WCHAR *> pointers;
  for (auto &argument : arguments) {
    pointers.push_back(argument.data());
  }
  pointers.push_back(nullptr);
  return wmain(argc, pointers.data());
}
