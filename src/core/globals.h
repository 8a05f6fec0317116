/**
 * @file src/core/globals.h
 * @brief Process-wide objects built before `main` runs: the mail hub pointer
 *        and the task pool.
 */
#pragma once

#include "src/core/thread_pool.h"
#include "src/core/thread_safe.h"

namespace mail {
  /** The process-wide mail hub: empty until start-up creates it, never replaced afterwards. */
  extern safe::mail_t hub;
}  // namespace mail

/**
 * @brief The process-wide task pool: no workers until start-up starts one;
 *        stopped and joined at process exit if start-up did not.
 */
extern thread_pool_util::ThreadPool task_pool;
