#pragma once
// Counts, per thread, the module's locks the thread holds, so that a test
// can check that the host is never called with one of them held: a host
// that calls back in from its callback would then deadlock on it.

#include <cstdint>

class HeldLocks {
 public:
  static void Acquired();
  static void Released();
  // Locks of the module the calling thread holds now.
  static int32_t Count();

  // Off unless a test turns it on; counting itself always runs.
  static void SetCheckEnabled(bool enabled);
  // Called just before each call into the host: counts a violation when the
  // check is on and the calling thread holds a lock of the module.
  static void CheckNoneHeld();
  static uint64_t Violations();
  static void ResetViolations();
};
