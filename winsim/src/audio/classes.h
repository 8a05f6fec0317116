/**
 * @file winsim/src/audio/classes.h
 * @brief The COM classes of the audio model, created through
 *        CoCreateInstance.
 */
#pragma once

#include <span>

#include <guiddef.h>
#include <winnt.h>

namespace winsim::audio {

  struct com_class_t {
    const CLSID *clsid;
    /// The name `winsim::fail_next` uses for creating it.
    const char *failure_name;
    HRESULT (*create)(REFIID iid, void **object);
  };

  /// The endpoint enumerator and the audio policy configuration.
  std::span<const com_class_t> com_classes();

}  // namespace winsim::audio
