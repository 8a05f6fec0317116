/**
 * @file winsim/include/objbase.h
 * @brief COM basics.
 */
#pragma once

#include "combaseapi.h"
#include "unknwn.h"
