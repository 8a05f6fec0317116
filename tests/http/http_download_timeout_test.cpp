/**
 * @file tests/http/http_download_timeout_test.cpp
 * @brief A download from a server that never answers ends at its time limit.
 */
#include "src/http/http_download.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

TEST(download_timeout, a_silent_server_fails_the_download_at_the_time_limit) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor silent {io, {asio::ip::make_address("127.0.0.1"), 0}};
  auto url = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/image.png";
  auto path = (std::filesystem::temp_directory_path() / "lumivane_download_timeout.png").string();

  // The system queues the connection; nobody ever reads or answers it.
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(httpshared::download_file(url, path, CURL_SSLVERSION_TLSv1_2, {std::chrono::seconds {1}, 1024}));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds {10});
  EXPECT_FALSE(std::filesystem::exists(path));
}
