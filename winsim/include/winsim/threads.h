/**
 * @file winsim/include/winsim/threads.h
 * @brief Test control of thread naming.
 *
 * Thread naming has no scene to set. `winsim::fail_next("SetThreadDescription",
 * hresult)` makes a later SetThreadDescription, on any thread, return that
 * HRESULT without naming the thread; GetThreadDescription then still reports
 * the thread's earlier description.
 */
#pragma once

#include <winsim/core.h>
