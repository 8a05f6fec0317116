/**
 * @file winsim/include/objbase.h
 * @brief COM base services; see combaseapi.h.
 */
#pragma once

#include "combaseapi.h"
