/**
 * @file winsim/src/sync/event_object.h
 * @brief Event objects, which other models signal directly (an audio stream
 *        signals the event handed to it).
 */
#pragma once

#include <condition_variable>
#include <mutex>

#include "sync/waitable.h"

namespace winsim::sync {

  class event_object_t final: public waitable_object_t {
  public:
    event_object_t(bool manual_reset, bool initially_set);

    DWORD wait(DWORD timeout_ms) override;

    void set();
    void reset();

  private:
    const bool _manual_reset;
    bool _signalled;
    std::mutex _mutex;
    std::condition_variable _condition;
  };

}  // namespace winsim::sync
