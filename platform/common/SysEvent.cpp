#include "platform/common/SysEvent.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_types.hpp>

CSysEvent::CSysEvent(bool manualReset, bool initiallySignalled)
    : mManualReset(manualReset), mSignalled(initiallySignalled) {}

CSysEvent::~CSysEvent() = default;

void CSysEvent::set() {
  MutexLock hold(mMutex);
  mSignalled = true;
  if (mManualReset) {
    mSignalledCond.notify_all();
  } else {
    mSignalledCond.notify_one();
  }
}

void CSysEvent::reset() {
  MutexLock hold(mMutex);
  mSignalled = false;
}

bool CSysEvent::wait(uint32_t milliseconds) {
  UniqueMutexLock hold(mMutex);
  const auto signalled = [this]() REQUIRES(mMutex) { return mSignalled; };
  bool got;
  if (milliseconds == kInfiniteWait) {
    mSignalledCond.wait(hold.native(), signalled);
    got = true;
  } else {
    // The relative form fixes one deadline on the condition variable's own
    // clock (CLOCK_MONOTONIC on Linux) and re-tests the predicate after every
    // wake-up, so neither spurious wake-ups nor clock changes shorten it.
    got = mSignalledCond.timed_wait(hold.native(), boost::posix_time::milliseconds(milliseconds), signalled);
  }
  if (got && !mManualReset) {
    mSignalled = false;
  }
  return got;
}
