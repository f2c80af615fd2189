#pragma once
// An interruptible pause: sleep(n) lasts at most n ms and ends early when
// another thread calls wakeup().
//
// A wakeup() while nobody sleeps is kept for the next sleep, which then
// returns at once; only that one sleep is cut short, and several such
// wakeups count as one. Meant for one sleeping thread; with several, one
// wakeup() ends one sleep.

#include <cstdint>

#include "platform/common/SysEvent.h"

class CSleepWithWakeup {
 public:
  CSleepWithWakeup();
  ~CSleepWithWakeup();

  CSleepWithWakeup(const CSleepWithWakeup&) = delete;
  CSleepWithWakeup& operator=(const CSleepWithWakeup&) = delete;

  // True when a wakeup() ended (or preceded) the sleep, false when the full
  // time passed. kInfiniteWait sleeps until a wakeup().
  bool sleep(uint32_t milliseconds);
  void wakeup();

 private:
  CSysEvent mWoken;  // auto-reset; thread-safe on its own
};
