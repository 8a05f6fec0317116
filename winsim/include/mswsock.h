/**
 * @file winsim/include/mswsock.h
 * @brief Microsoft's Windows Sockets extensions. The control-message
 *        records and macros that some SDKs place here are in ws2def.h.
 */
#pragma once

#include "winsock2.h"
