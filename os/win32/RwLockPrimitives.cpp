#include "os/RwLockPrimitives.h"

#include <windows.h>

#include <atomic>
#include <system_error>

namespace os {

struct SlimRwLock {
  SRWLOCK native;
};

struct PlainMutex {
  CRITICAL_SECTION native;
};

namespace {

using SrwFunction = VOID(WINAPI*)(PSRWLOCK);

// The five functions of the slim lock, filled once per process; systems
// before Vista lack them.
struct SlimFunctions {
  SrwFunction initialize = nullptr;
  SrwFunction acquireShared = nullptr;
  SrwFunction releaseShared = nullptr;
  SrwFunction acquireExclusive = nullptr;
  SrwFunction releaseExclusive = nullptr;

  bool complete() const {
    return initialize != nullptr && acquireShared != nullptr && releaseShared != nullptr &&
           acquireExclusive != nullptr && releaseExclusive != nullptr;
  }
};

void lookUp(HMODULE module, const char* name, SrwFunction* function) {
  // FARPROC stands for any function type; the cast through void* names the
  // real one without a cast-function-type warning.
  *function = module != nullptr
                  ? reinterpret_cast<SrwFunction>(reinterpret_cast<void*>(::GetProcAddress(module, name)))
                  : nullptr;
}

const SlimFunctions& slimFunctions() {
  // A function-local static: safe against concurrent first use.
  static const SlimFunctions functions = [] {
    SlimFunctions found;
    const HMODULE kernel = ::GetModuleHandleA("Kernel32");
    lookUp(kernel, "InitializeSRWLock", &found.initialize);
    lookUp(kernel, "AcquireSRWLockShared", &found.acquireShared);
    lookUp(kernel, "ReleaseSRWLockShared", &found.releaseShared);
    lookUp(kernel, "AcquireSRWLockExclusive", &found.acquireExclusive);
    lookUp(kernel, "ReleaseSRWLockExclusive", &found.releaseExclusive);
    return found;
  }();
  return functions;
}

// Looked up while the library loads, never later: a first look-up on a
// thread of ours while the host unloads the library would wait for the
// loader's lock, which the unloading thread holds while it waits for that
// thread to end.
[[maybe_unused]] const SlimFunctions& gLookedUpAtLoad = slimFunctions();

std::atomic<bool> gForcedMissing{false};

}  // namespace

// A slim lock needs no tearing down.
void SlimRwLockDeleter::operator()(SlimRwLock* lock) const { std::default_delete<SlimRwLock>()(lock); }

void PlainMutexDeleter::operator()(PlainMutex* mutex) const {
  if (mutex == nullptr) return;
  ::DeleteCriticalSection(&mutex->native);
  std::default_delete<PlainMutex>()(mutex);
}

bool slimRwLockAvailable() {
  return !gForcedMissing.load(std::memory_order_relaxed) && slimFunctions().complete();
}

SlimRwLockPtr newSlimRwLock() {
  if (!slimRwLockAvailable()) return nullptr;
  SlimRwLockPtr lock(new SlimRwLock);
  slimFunctions().initialize(&lock->native);
  return lock;
}

void lockShared(SlimRwLock& lock) { slimFunctions().acquireShared(&lock.native); }

void unlockShared(SlimRwLock& lock) { slimFunctions().releaseShared(&lock.native); }

void lockExclusive(SlimRwLock& lock) { slimFunctions().acquireExclusive(&lock.native); }

void unlockExclusive(SlimRwLock& lock) { slimFunctions().releaseExclusive(&lock.native); }

PlainMutexPtr newPlainMutex() {
  PlainMutexPtr mutex(nullptr);
  auto storage = std::make_unique<PlainMutex>();
  if (!::InitializeCriticalSectionAndSpinCount(&storage->native, 0)) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "plain mutex");
  }
  mutex.reset(storage.release());
  return mutex;
}

void lock(PlainMutex& mutex) { ::EnterCriticalSection(&mutex.native); }

void unlock(PlainMutex& mutex) { ::LeaveCriticalSection(&mutex.native); }

void forceSlimRwLockMissingForTesting(bool missing) {
  gForcedMissing.store(missing, std::memory_order_relaxed);
}

}  // namespace os
