/**
 * @file src/core/globals.cpp
 * @brief Definitions of the process-wide objects.
 *
 * Defined in one file so that their order is fixed: built top to bottom
 * before `main`, destroyed bottom to top at exit (the task pool, stopped and
 * joined, before the mail hub pointer).
 */
#include "src/core/globals.h"

namespace mail {
  safe::mail_t hub;
}  // namespace mail

thread_pool_util::ThreadPool task_pool;
