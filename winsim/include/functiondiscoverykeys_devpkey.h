/**
 * @file winsim/include/functiondiscoverykeys_devpkey.h
 * @brief Device property keys read from endpoint property stores.
 */
#pragma once

#include "propsys.h"

extern "C" const PROPERTYKEY PKEY_Device_FriendlyName;
extern "C" const PROPERTYKEY PKEY_Device_DeviceDesc;
extern "C" const PROPERTYKEY PKEY_DeviceInterface_FriendlyName;
