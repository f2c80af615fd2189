/*
 * Wraps a named Windows mutex, which several processes can open, behind one atomic handle.
 * create() publishes the handle, lock() and unlock() load it on each call, and the destructor
 * closes it. Until create() has succeeded, lock() returns -2 and unlock() does nothing.
 */
#include "os/NamedRobustMutex.h"

#include <windows.h>

namespace os {

static_assert(NamedRobustMutex::kInfinite == INFINITE, "the wait values of lock() are the system's");

// The handle is all there is.
struct NamedRobustMutex::State {};

NamedRobustMutex::NamedRobustMutex() : mState(nullptr), mMutex(nullptr) {}

NamedRobustMutex::~NamedRobustMutex() {
  void* handle = mMutex.load(std::memory_order_acquire);
  if (handle != nullptr) ::CloseHandle(handle);
}

int32_t NamedRobustMutex::create(const std::string& name) {
  MutexLock guard(mCreateGuard);
  if (mMutex.load(std::memory_order_acquire) != nullptr) return -1;
  // FALSE leaves a newly made mutex unowned, so its creator has to call lock() too.
  HANDLE handle = ::CreateMutexA(nullptr, FALSE, name.c_str());
  if (handle == nullptr) return -1;
  // A name already in use still yields a valid handle; only the last error tells, so it is read
  // before another call can change it.
  const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  mMutex.store(handle, std::memory_order_release);
  return existed ? 1 : 0;
}

bool NamedRobustMutex::isCreated() const { return mMutex.load(std::memory_order_acquire) != nullptr; }

int32_t NamedRobustMutex::lock(uint32_t milliseconds) {
  void* handle = mMutex.load(std::memory_order_acquire);
  if (handle == nullptr) return -2;
  switch (::WaitForSingleObject(handle, milliseconds)) {
    case WAIT_OBJECT_0:
    // The holder ended without unlocking: the mutex is ours now.
    case WAIT_ABANDONED:
      return 0;
    case WAIT_TIMEOUT:
      return -1;
    default:
      return -2;
  }
}

void NamedRobustMutex::unlock() {
  void* handle = mMutex.load(std::memory_order_acquire);
  // Fails harmlessly for a thread that does not hold it.
  if (handle != nullptr) ::ReleaseMutex(handle);
}

}  // namespace os
