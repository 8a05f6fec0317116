/**
 * @file winsim/src/registry/key_object.h
 * @brief An open registry key other than a predefined one; RegCloseKey
 *        closes it.
 */
#pragma once

#include "core/handles.h"

namespace winsim::registry {

  class registry_key_object_t: public core::kernel_object_t {};

}  // namespace winsim::registry
