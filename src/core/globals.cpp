/**
 * @file src/core/globals.cpp
 * @brief Definitions of the process-wide objects.
 *
 * Defined in one file so that their order is fixed: built top to bottom
 * before `main`, destroyed bottom to top at exit (the task pool, stopped and
 * joined, before the mail hub pointer).
 */
#include "src/core/globals.h"

#include "src/core/host_clock.h"

namespace mail {
  safe::mail_t hub;
}  // namespace mail

// Reads the host's clock, so tests that move it move the pool's timers too.
thread_pool_util::ThreadPool task_pool {&host_clock::now};
