/**
 * @file winsim/include/eventtoken.h
 * @brief The token that identifies one registration of an event handler.
 */
#pragma once

#include "basetsd.h"

struct EventRegistrationToken {
  INT64 value;
};
