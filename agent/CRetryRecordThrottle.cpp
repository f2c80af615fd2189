/*
 * Remembers the last written failure and counts the repeats left out since. failure() compares
 * each new one against it, and success() ends the run.
 */
#include "agent/CRetryRecordThrottle.h"

#include <atomic>

namespace Pelvane {
namespace Ortolan {

namespace {

std::atomic<uint32_t> gDefaultIntervalMs{CRetryRecordThrottle::kIntervalMs};

}  // namespace

CRetryRecordThrottle::CRetryRecordThrottle() : mIntervalMs(gDefaultIntervalMs.load()) {}

CRetryRecordThrottle::CRetryRecordThrottle(uint32_t intervalMs) : mIntervalMs(intervalMs) {}

void CRetryRecordThrottle::SetDefaultInterval(uint32_t intervalMs) { gDefaultIntervalMs.store(intervalMs); }

bool CRetryRecordThrottle::failure(uint32_t kind, int32_t error, uint32_t nowMs, uint32_t* omitted) {
  // With an interval of 10000, a failure written at tick 4294967000 and repeated at tick 704 is
  // 1000 ms old, so the repeat is omitted.
  const bool same = mFailing && kind == mKind && error == mError;
  // Unsigned difference: the tick count wraps at 32 bits.
  if (same && nowMs - mLastWrittenMs < mIntervalMs) {
    ++mOmitted;
    return false;
  }
  *omitted = mOmitted;
  mFailing = true;
  mKind = kind;
  mError = error;
  // Moves only when a record is written, so omitted repeats don't prolong the silence.
  mLastWrittenMs = nowMs;
  mOmitted = 0;
  return true;
}

uint32_t CRetryRecordThrottle::success() {
  const uint32_t omitted = mOmitted;
  mFailing = false;
  mOmitted = 0;
  return omitted;
}

}  // namespace Ortolan
}  // namespace Pelvane
