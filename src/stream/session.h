/**
 * @file src/stream/session.h
 * @brief A streaming session as the RTSP server sees it: made by ANNOUNCE
 *        from the negotiated parameters, started, stopped, joined and reaped
 *        by its state.
 *
 * Sessions are made through a replaceable factory. The default one makes a
 * session that only walks its states (STARTING, RUNNING on start; STOPPING
 * on stop; STOPPED on join), so that the handshake, reaping, counting and
 * cancelling work before media flows.
 */
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "src/stream/launch_session.h"
#include "src/stream/stream_config.h"

namespace stream {
  namespace session {
    enum class state_e : int {
      STOPPED,
      STOPPING,
      STARTING,
      RUNNING,
    };
  }  // namespace session

  /**
   * @brief One streaming session, shared-owned by the RTSP server's session
   *        set. `start`, `stop` and `join` are called by the RTSP server's
   *        threads and the GameStream host's (serialised by the server's
   *        session lock); `state` may be read from any thread.
   */
  class session_t {
  public:
    session_t(const config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch_session);
    virtual ~session_t() = default;

    session_t(const session_t &) = delete;
    session_t &operator=(const session_t &) = delete;

    /**
     * @param client_address The client's address as text (RTSP connection's remote end).
     * @param local_address The RTSP connection's local end, the source of the session's datagrams.
     * @return 0 once running; non-zero when the session could not start (it is then STOPPED).
     */
    virtual int start(const std::string &client_address, const boost::asio::ip::address &local_address);

    /** Asks a starting or running session to end: it becomes STOPPING. Harmless otherwise. */
    virtual void stop();

    /** Waits for the session to end; it is STOPPED afterwards. */
    virtual void join();

    session::state_e state() const {
      return current_state.load();
    }

    const config_t config;
    const std::shared_ptr<rtsp_stream::launch_session_t> launch_session;

  protected:
    std::atomic<session::state_e> current_state {session::state_e::STOPPED};
  };

  /** Makes a session for the negotiated parameters and the launch it belongs to. */
  using session_factory_t = std::function<std::shared_ptr<session_t>(const config_t &, std::shared_ptr<rtsp_stream::launch_session_t>)>;

  namespace session {
    /**
     * @brief Replace the factory ANNOUNCE makes sessions with; an empty one
     *        restores the default. Call while no RTSP request is handled.
     */
    void set_factory(session_factory_t factory);

    /** A new session from the current factory. */
    std::shared_ptr<session_t> alloc(const config_t &config, std::shared_ptr<rtsp_stream::launch_session_t> launch_session);

    /** See `session_t::start`. */
    int start(session_t &session, const std::string &client_address, const boost::asio::ip::address &local_address);

    void stop(session_t &session);

    void join(session_t &session);

    state_e state(const session_t &session);
  }  // namespace session
}  // namespace stream
