/**
 * @file src/core/thread_safe.cpp
 * @brief The mail hub's removal of entries whose object has gone, and its
 *        report of an id asked for as another type.
 */
#include "src/core/thread_safe.h"

#include <algorithm>

#include "src/core/logging.h"

namespace safe {
  void mail_raw_t::remove_one_dead_entry() {
    std::lock_guard lock {_mutex};
    // Each dying object removes exactly one dead entry, so the table never
    // keeps more dead entries than objects in the middle of dying. The entry
    // removed need not be the dying object's own: a lookup may already have
    // revived that id with a fresh object.
    const auto dead = std::find_if(_posts.begin(), _posts.end(), [](const auto &entry) {
      return entry.second.post.expired();
    });
    if (dead != _posts.end()) {
      _posts.erase(dead);
    }
  }

  void mail_raw_t::log_type_mismatch(std::string_view id) {
    BOOST_LOG(error) << "Mail [" << id << "] was asked for as another type than it holds";
  }
}  // namespace safe
