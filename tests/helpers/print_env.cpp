/**
 * @file tests/helpers/print_env.cpp
 * @brief Test program: `print_env [--cwd] [--text <text>] NAME...` writes
 *        "cwd=<folder>", the text, and "NAME=value" (or "NAME unset") for
 *        each name to standard output, one per line, and exits with 0.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

int main(int argc, char *argv[]) {
  for (int index = 1; index < argc; ++index) {
    if (std::strcmp(argv[index], "--cwd") == 0) {
      std::printf("cwd=%s\n", std::filesystem::current_path().c_str());
      continue;
    }
    if (std::strcmp(argv[index], "--text") == 0 && index + 1 < argc) {
      std::printf("%s\n", argv[++index]);
      continue;
    }
    if (const char *value = std::getenv(argv[index])) {
      std::printf("%s=%s\n", argv[index], value);
    } else {
      std::printf("%s unset\n", argv[index]);
    }
  }
  return 0;
}
