/**
 * @file tests/http/simple_web/running_server.h
 * @brief A server of the HTTP layer running on its own thread for a test, on
 *        a port of 127.0.0.1 that the system chooses, and a bounded wait.
 */
#pragma once

#include <chrono>
#include <future>
#include <thread>

namespace test_support {
  /** Runs a server on its own thread from construction to destruction. */
  template<class server_t>
  class running_server_t {
  public:
    explicit running_server_t(server_t &server):
        server(server) {
      server.config.address = "127.0.0.1";
      server.config.port = 0;
      std::promise<unsigned short> bound;
      auto bound_port = bound.get_future();
      thread = std::thread([&server, &bound]() {
        server.start([&bound](unsigned short port) {
          bound.set_value(port);
        });
      });
      port = bound_port.get();
    }

    ~running_server_t() {
      server.stop();
      thread.join();
    }

    running_server_t(const running_server_t &) = delete;
    running_server_t &operator=(const running_server_t &) = delete;

    server_t &server;
    unsigned short port {};
    std::thread thread;
  };

  /**
   * @brief Waits until `condition` holds.
   * @return false when it does not within `bound`: the test fails instead of hanging.
   */
  template<class condition_t>
  bool wait_until(condition_t condition, std::chrono::milliseconds bound = std::chrono::seconds {10}) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {1});
    }
    return true;
  }
}  // namespace test_support
