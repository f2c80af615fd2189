/*
 * Forwards each lock and unlock to whichever primitive the constructor obtained. The choice never
 * changes afterwards, so an unlock reaches the same primitive that its lock took.
 */
#include "agent/CRWLock.h"

namespace Pelvane {
namespace Ortolan {

CRWLock::CRWLock() : mSlimLock(os::newSlimRwLock()) {
  // The fallback is made only when the slim lock is null, so a null mCriticalSection lets the
  // methods below dereference mSlimLock untested.
  if (mSlimLock == nullptr) mCriticalSection = os::newPlainMutex();
}

CRWLock::~CRWLock() = default;

void CRWLock::lockExclusive() {
  if (mCriticalSection != nullptr) {
    os::lock(*mCriticalSection);
  } else {
    os::lockExclusive(*mSlimLock);
  }
}

void CRWLock::unlockExclusive() {
  if (mCriticalSection != nullptr) {
    os::unlock(*mCriticalSection);
  } else {
    os::unlockExclusive(*mSlimLock);
  }
}

void CRWLock::lockShared() {
  if (mCriticalSection != nullptr) {
    os::lock(*mCriticalSection);
  } else {
    os::lockShared(*mSlimLock);
  }
}

void CRWLock::unlockShared() {
  if (mCriticalSection != nullptr) {
    os::unlock(*mCriticalSection);
  } else {
    os::unlockShared(*mSlimLock);
  }
}

void CRWLock::forceSlimLockMissingForTesting(bool missing) { os::forceSlimRwLockMissingForTesting(missing); }

}  // namespace Ortolan
}  // namespace Pelvane
