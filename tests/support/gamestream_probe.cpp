/**
 * @file tests/support/gamestream_probe.cpp
 * @brief `gamestream-probe <address> <port>`: one whole client session
 *        against a running host, for a developer to run by hand.
 *
 * Pairs with a fresh identity (the PIN is printed for the operator to type
 * into the host), lists the applications, launches "Desktop", receives for a
 * few seconds while sending a little input, cancels, and prints what arrived
 * in fixed lines. With --bench it streams 1920x1080 at 60 fps and 20 Mbit/s
 * for 10 s and, given the host's process id and log file, adds the host's
 * CPU time per frame and the capture-to-send latency its log reports.
 *
 * The media and control connections are made on loopback (127.0.0.1).
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "tests/support/host_process.h"
#include "tests/support/stream_client.h"

namespace {
  using namespace std::chrono_literals;

  struct options_t {
    std::string address;
    std::uint16_t port = 0;
    int seconds = 5;
    bool bench = false;
    int host_pid = 0;
    std::string host_log;
    test_support::stream_request_t request;
  };

  void print_usage() {
    std::cerr << "usage: gamestream-probe <address> <port> [--seconds N] [--hevc] [--encrypted]\n"
                 "                        [--mode WxHxFPS] [--bitrate KBPS]\n"
                 "                        [--bench --host-pid PID --host-log PATH]\n";
  }

  bool parse_mode(const std::string &text, test_support::stream_request_t &request) {
    return std::sscanf(text.c_str(), "%dx%dx%d", &request.width, &request.height, &request.fps) == 3;
  }

  std::optional<options_t> parse(int argc, char *argv[]) {
    if (argc < 3) {
      return std::nullopt;
    }
    options_t options;
    options.address = argv[1];
    options.port = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10));
    for (int at = 3; at < argc; ++at) {
      const std::string word = argv[at];
      const bool has_value = at + 1 < argc;
      if (word == "--hevc") {
        options.request.hevc = true;
      } else if (word == "--encrypted") {
        options.request.encrypted_rtsp = true;
        options.request.encrypted_media = true;
      } else if (word == "--bench") {
        options.bench = true;
        options.seconds = 10;
        options.request.width = 1920;
        options.request.height = 1080;
        options.request.fps = 60;
        options.request.bitrate_kbps = 20000;
      } else if (word == "--seconds" && has_value) {
        options.seconds = std::atoi(argv[++at]);
      } else if (word == "--mode" && has_value) {
        if (!parse_mode(argv[++at], options.request)) {
          return std::nullopt;
        }
      } else if (word == "--bitrate" && has_value) {
        options.request.bitrate_kbps = std::atoi(argv[++at]);
      } else if (word == "--host-pid" && has_value) {
        options.host_pid = std::atoi(argv[++at]);
      } else if (word == "--host-log" && has_value) {
        options.host_log = argv[++at];
      } else {
        return std::nullopt;
      }
    }
    if (options.port == 0 || options.seconds <= 0) {
      return std::nullopt;
    }
    return options;
  }

  std::string random_pin() {
    std::random_device device;
    return std::to_string(1000 + device() % 9000);
  }


  /**
   * The host's periodic latency lines written during the run ("<name>
   * (min/max/avg): a ms/b ms/c ms"), each as printed; they come every 20 s.
   */
  std::vector<std::string> logged_latency_lines(const std::string &log_path, std::size_t from) {
    std::ifstream file {log_path, std::ios::binary};
    std::ostringstream content;
    content << file.rdbuf();
    const auto text = content.str();
    std::vector<std::string> lines;
    if (text.size() <= from) {
      return lines;
    }
    static const std::regex line {R"((Frame processing latency|Network: frame's overall network latency) \(min/max/avg\): [^\n]*)"};
    for (auto match = std::sregex_iterator(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), line); match != std::sregex_iterator(); ++match) {
      lines.push_back(match->str());
    }
    return lines;
  }

  std::size_t file_size(const std::string &path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<std::size_t>(size);
  }

  int run(const options_t &options) {
    test_support::host_address_t address;
    address.address = options.address;
    address.http_port = options.port;
    address.https_port = static_cast<std::uint16_t>(options.port - 5);
    test_support::gamestream_client_t client {address};
    client.pin_timeout = 300s;

    const auto pin = random_pin();
    std::cout << "PIN: " << pin << "  (type it into the host's console or web interface)" << std::endl;
    const auto paired = client.pair(pin, [] {});
    if (!paired.paired()) {
      std::cout << "paired: no" << std::endl;
      return 1;
    }
    std::cout << "paired: yes" << std::endl;

    const auto applist = client.applist();
    const auto desktop = test_support::app_id_of(applist, "Desktop");
    std::cout << "applist: " << (desktop.empty() ? "no Desktop" : "Desktop id " + desktop) << std::endl;
    if (desktop.empty()) {
      return 1;
    }

    const auto log_from = options.host_log.empty() ? 0 : file_size(options.host_log);
    test_support::stream_session_t session {client, options.request};
    if (!session.start(desktop)) {
      std::cout << "launch: failed: " << session.failure << std::endl;
      return 1;
    }
    std::cout << "launch: " << options.request.width << "x" << options.request.height << "x" << options.request.fps << " " << (options.request.hevc ? "HEVC" : "H.264") << std::endl;
    if (!session.wait_for_first_video(10s)) {
      std::cout << "video: none arrived within 10 s" << std::endl;
    }
    // The host's CPU time is counted over the stream alone, its start left out.
    const auto usage_before = options.host_pid ? test_support::read_process_usage(options.host_pid) : std::nullopt;
    session.receive_for(std::chrono::seconds(options.seconds) / 2);
    session.send_input(test_support::mouse_move_input_packet(10, 5));
    session.send_input(test_support::keyboard_input_packet(true, 0x41));
    session.send_input(test_support::keyboard_input_packet(false, 0x41));
    session.receive_for(std::chrono::seconds(options.seconds) - std::chrono::seconds(options.seconds) / 2);
    const auto usage_after = options.host_pid ? test_support::read_process_usage(options.host_pid) : std::nullopt;
    session.stop();
    const auto cancelled = client.cancel();

    const auto report = session.report();
    std::fputs(report.summary().c_str(), stdout);
    std::printf("cancel: %d\n", cancelled.status_code());
    if (usage_before && usage_after && report.frames_decoded > 0) {
      const double cpu_ms = 1000.0 * static_cast<double>(usage_after->cpu_ticks - usage_before->cpu_ticks) / static_cast<double>(test_support::clock_ticks_per_second());
      std::printf("host cpu: %.2f ms per frame (%.0f ms over the stream)\n", cpu_ms / report.frames_decoded, cpu_ms);
    }
    if (!options.host_log.empty()) {
      for (const auto &line : logged_latency_lines(options.host_log, log_from)) {
        std::printf("host: %s\n", line.c_str());
      }
    }
    for (const auto &problem : report.problems) {
      std::printf("problem: %s\n", problem.c_str());
    }
    return report.frames_decoded > 0 ? 0 : 1;
  }
}  // namespace

int main(int argc, char *argv[]) {
  const auto options = parse(argc, argv);
  if (!options) {
    print_usage();
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int result = run(*options);
  curl_global_cleanup();
  return result;
}
