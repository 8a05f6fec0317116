/**
 * @file winsim/include/roapi.h
 * @brief Activation factories of Windows Runtime classes.
 */
#pragma once

#include "combaseapi.h"
#include "hstring.h"
#include "inspectable.h"

extern "C" {

// The factory of the named runtime class as `iid`. The substitute knows the
// classes of <winsim/wgc.h>; others give REGDB_E_CLASSNOTREG. Failures are
// injected per class as "RoGetActivationFactory(" + class name + ")".
HRESULT WINAPI RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void **factory);
}
