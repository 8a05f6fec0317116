/**
 * @file winsim/include/userenv.h
 * @brief The environment of a user's profile, as modelled.
 */
#pragma once

#include "winnt.h"

extern "C" {

// The profile variables of the token's user (set through
// <winsim/process.h>) as a UTF-16 block of "name=value" strings ended by an
// empty one; with bInherit, the host's variables come first. Release the
// block with DestroyEnvironmentBlock. A handle that is no token:
// ERROR_INVALID_HANDLE.
BOOL WINAPI CreateEnvironmentBlock(LPVOID *lpEnvironment, HANDLE hToken, BOOL bInherit);
BOOL WINAPI DestroyEnvironmentBlock(LPVOID lpEnvironment);
}
