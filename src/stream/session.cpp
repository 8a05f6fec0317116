/**
 * @file src/stream/session.cpp
 * @brief The session factory and the default session's states.
 */
#include "src/stream/session.h"

#include <utility>

namespace stream {
  namespace {
    session_factory_t &current_factory() {
      static session_factory_t factory;
      return factory;
    }
  }  // namespace

  session_t::session_t(const config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch_session):
      config(config),
      launch_session(std::move(launch_session)) {}

  int session_t::start(const std::string &, const boost::asio::ip::address &) {
    current_state = session::state_e::STARTING;
    current_state = session::state_e::RUNNING;
    return 0;
  }

  void session_t::stop() {
    auto expected = session::state_e::RUNNING;
    if (current_state.compare_exchange_strong(expected, session::state_e::STOPPING)) {
      return;
    }
    expected = session::state_e::STARTING;
    current_state.compare_exchange_strong(expected, session::state_e::STOPPING);
  }

  void session_t::join() {
    current_state = session::state_e::STOPPED;
  }

  namespace session {
    void set_factory(session_factory_t factory) {
      current_factory() = std::move(factory);
    }

    std::shared_ptr<session_t> alloc(const config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch_session) {
      if (auto &factory = current_factory()) {
        return factory(config, std::move(launch_session));
      }
      return std::make_shared<session_t>(config, std::move(launch_session));
    }

    int start(session_t &session, const std::string &client_address, const boost::asio::ip::address &local_address) {
      return session.start(client_address, local_address);
    }

    void stop(session_t &session) {
      session.stop();
    }

    void join(session_t &session) {
      session.join();
    }

    state_e state(const session_t &session) {
      return session.state();
    }
  }  // namespace session
}  // namespace stream
