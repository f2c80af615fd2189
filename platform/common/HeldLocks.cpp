/*
 * Keeps a per-thread tally that CLock and CountedLock adjust, and one violation counter, shared by
 * all threads, that CheckNoneHeld() raises.
 */
#include "platform/common/HeldLocks.h"

#include <atomic>

#include "platform/common/ThreadLocal.h"

namespace {
// Trivially destructible: a thread_local with a destructor would pin the
// plug-in against unloading.
ORTOLAN_THREAD_LOCAL int32_t tHeld = 0;
// Relaxed order is enough for both atomics, as neither publishes other data.
std::atomic<bool> gCheckEnabled{false};
std::atomic<uint64_t> gViolations{0};
}  // namespace

void HeldLocks::Acquired() { ++tHeld; }
void HeldLocks::Released() { --tHeld; }
int32_t HeldLocks::Count() { return tHeld; }

void HeldLocks::SetCheckEnabled(bool enabled) { gCheckEnabled.store(enabled, std::memory_order_relaxed); }

// Only records: a thread holding two locks adds one violation, not two.
void HeldLocks::CheckNoneHeld() {
  if (gCheckEnabled.load(std::memory_order_relaxed) && tHeld != 0) {
    gViolations.fetch_add(1, std::memory_order_relaxed);
  }
}

uint64_t HeldLocks::Violations() { return gViolations.load(std::memory_order_relaxed); }
void HeldLocks::ResetViolations() { gViolations.store(0, std::memory_order_relaxed); }
