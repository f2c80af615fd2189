/*
 * Wraps a boost mutex so that HeldLocks changes only while it is held.
 */
#include "platform/common/Lock.h"

#include "platform/common/HeldLocks.h"

CLock::CLock() = default;

CLock::~CLock() = default;

void CLock::lock() {
  mMutex.lock();
  HeldLocks::Acquired();
}

void CLock::unlock() {
  HeldLocks::Released();
  mMutex.unlock();
}
