/**
 * @file tests/restoreagent/test_ids.h
 * @brief The install and job of the agent's tests, and reading a file back.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace restoreagent_test {

  inline constexpr const char *install_id = "{6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b}";
  inline constexpr const char *job_token = "{0a0b0c0d-1111-4222-8333-444455556666}";

  inline std::string read_text(const std::filesystem::path &path) {
    std::ifstream file {path, std::ios::binary};
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }

}  // namespace restoreagent_test
