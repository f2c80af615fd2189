#pragma once
// Decides which failure records of a retry loop get written: the first one,
// then the same failure at most once per interval with the number left out
// since the last one written, and a different failure, or the first after a
// success, at once. A loop retrying every 50 ms would otherwise write 20
// records a second per channel for as long as its agent is missing.
//
// Not thread-safe: one per retry loop, used by that loop's thread alone.
// The interval is constant after construction; the default interval is an
// atomic.

#include <cstdint>

namespace Pelvane {
namespace Ortolan {

class CRetryRecordThrottle {
 public:
  static constexpr uint32_t kIntervalMs = 10000;

  // With the process's default interval, kIntervalMs unless a test set
  // another.
  CRetryRecordThrottle();
  explicit CRetryRecordThrottle(uint32_t intervalMs);

  // For tests: the interval of throttles constructed from now on.
  static void SetDefaultInterval(uint32_t intervalMs);

  // A failure (`kind`: which record; `error`: its error number) at the tick
  // count `nowMs`. True when its record is to be written, with *omitted the
  // records left out since the last one written.
  bool failure(uint32_t kind, int32_t error, uint32_t nowMs, uint32_t* omitted);

  // The loop succeeded: the next failure is written at once. Returns the
  // records left out since the last one written.
  uint32_t success();

 private:
  const uint32_t mIntervalMs;
  bool mFailing = false;
  uint32_t mKind = 0;
  int32_t mError = 0;
  uint32_t mLastWrittenMs = 0;
  uint32_t mOmitted = 0;
};

}  // namespace Ortolan
}  // namespace Pelvane
