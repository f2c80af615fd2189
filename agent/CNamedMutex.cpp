/*
 * Puts a create-once gate before the system's named mutex: create() sets mCreated when the handle
 * is ready, and lock() and unlock() check it before using the handle.
 */
#include "agent/CNamedMutex.h"

#include "agent/ObjectNames.h"
#include "platform/common/AutoLock.h"

namespace Pelvane {
namespace Ortolan {

CNamedMutex::CNamedMutex() : mCreated(false) {}

// Detaching while holding would leave the mutex taken until the next lock()
// in another process took it over.
CNamedMutex::~CNamedMutex() { mHandle.unlock(); }

int32_t CNamedMutex::create(const std::string& name) {
  CAutoLock guard(&mGuard);
  // A repeated create() keeps the first mutex; after a failed one the flag is still false, so a
  // retry is possible.
  if (mCreated.load(std::memory_order_relaxed)) return -1;
  const int32_t result = mHandle.create(systemObjectName(name));
  if (result < 0) return -1;
  mCreated.store(true, std::memory_order_release);
  return result == 1 ? 1 : 0;
}

bool CNamedMutex::isCreated() {
  if (mCreated.load(std::memory_order_acquire)) return true;
  // A create() may be under way; taking mGuard waits for its outcome.
  CAutoLock guard(&mGuard);
  return mCreated.load(std::memory_order_relaxed);
}

int32_t CNamedMutex::lock(uint32_t milliseconds) {
  if (!isCreated()) return -2;
  const int32_t result = mHandle.lock(milliseconds);
  // Time-out stays distinct, so callers can wait again; other failures become -2.
  if (result == 0 || result == -1) return result;
  return -2;
}

void CNamedMutex::unlock() {
  if (isCreated()) mHandle.unlock();
}

CNamedMutexGuard::CNamedMutexGuard(CNamedMutex* mutex) : mMutex(mutex) {}

CNamedMutexGuard::~CNamedMutexGuard() {
  if (mMutex != nullptr) mMutex->unlock();
}

}  // namespace Ortolan
}  // namespace Pelvane
