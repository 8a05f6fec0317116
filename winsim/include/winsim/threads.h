/**
 * @file winsim/include/winsim/threads.h
 * @brief Test control of thread naming.
 */
#pragma once

#include <windows.h>

namespace winsim::threads {

  /// Makes every later SetThreadDescription return `result` without naming
  /// the thread while `result` is a failure; S_OK restores normal behaviour.
  /// Applies to all threads.
  void set_thread_description_result(HRESULT result);

}  // namespace winsim::threads
