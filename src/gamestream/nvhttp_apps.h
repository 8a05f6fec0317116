/**
 * @file src/gamestream/nvhttp_apps.h
 * @brief The HTTPS routes through which a paired client works with the
 *        host's applications: the list, cover art, launch, resume and cancel,
 *        and the launch session a launch or resume hands to the RTSP server.
 *
 * The handlers run on the HTTPS server's thread, one request at a time.
 */
#pragma once

#include <memory>

#include "src/gamestream/nvhttp_replies.h"
#include "src/stream/launch_session.h"

namespace nvhttp {
  /**
   * @brief A new launch session from a launch's or resume's query arguments,
   *        with the next session id and fresh random tokens.
   * @return The session; null after an error line when no random tokens could be drawn.
   * @throws std::out_of_range when "rikey" or "rikeyid" is absent (callers check first).
   */
  std::shared_ptr<rtsp_stream::launch_session_t> build_launch_session(bool host_audio, const SimpleWeb::CaseInsensitiveMultimap &args);

  /** The catalogue: one "App" element per application. */
  void applist(resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request);

  /** An application's cover image as PNG; a request without "appid" is not answered. */
  void appasset(resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request);

  /**
   * @brief Start an application and post a launch session for it.
   * @param host_audio The host-audio choice shared by launch and resume; set by every launch.
   */
  void launch(bool &host_audio, resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request);

  /** Post a launch session for the application that runs. */
  void resume(bool &host_audio, resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request);

  /** End every streaming session and the running application, and put the display back. */
  void cancel(resp_t<LumivaneHTTPS> response, req_t<LumivaneHTTPS> request);
}  // namespace nvhttp
