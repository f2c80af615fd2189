#pragma once
// An event object: threads wait until it is signalled.
//
// A manual-reset event stays signalled until reset() and releases every
// waiter. An auto-reset event releases one waiter per set() and returns to
// not signalled as that waiter leaves; a set() with nobody waiting stays
// pending for the next wait. Signals do not count: two set() calls before a
// wait release one waiter.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>

#include "platform/common/BoostMutex.h"

// Time-out value that makes a wait last as long as it takes.
constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

class CSysEvent {
 public:
  CSysEvent(bool manualReset, bool initiallySignalled);
  ~CSysEvent();

  CSysEvent(const CSysEvent&) = delete;
  CSysEvent& operator=(const CSysEvent&) = delete;

  void set();
  void reset();

  // True as soon as the event is signalled (consuming the signal of an
  // auto-reset event), false when `milliseconds` passed first. 0 only tests;
  // kInfiniteWait never times out. Time is measured on a monotonic clock.
  bool wait(uint32_t milliseconds);

 private:
  const bool mManualReset;  // constant after construction
  BoostMutex mMutex;
  boost::condition_variable mSignalledCond;  // notified under mMutex when mSignalled becomes true
  bool mSignalled GUARDED_BY(mMutex);
};
