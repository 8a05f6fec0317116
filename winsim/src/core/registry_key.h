/**
 * @file winsim/src/core/registry_key.h
 * @brief The kind of every open registry key that RegCloseKey closes,
 *        whichever family opened it.
 */
#pragma once

#include "core/handles.h"

namespace winsim::core {

  class registry_key_t: public kernel_object_t {};

}  // namespace winsim::core
