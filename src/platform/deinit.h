/**
 * @file src/platform/deinit.h
 * @brief The base of the guards that start functions hand out: destroying a
 *        guard undoes its start.
 */
#pragma once

namespace platf {
  /**
   * Start functions return their guard as a uniquely owned pointer, empty
   * when the start failed; start-up keeps each guard until shutdown and
   * releases them in the reverse order of their creation.
   */
  class deinit_t {
  public:
    deinit_t() = default;
    virtual ~deinit_t() = default;
    deinit_t(const deinit_t &) = delete;
    deinit_t &operator=(const deinit_t &) = delete;
  };
}  // namespace platf
