#include "os/RwLockPrimitives.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <system_error>

namespace os {

struct SlimRwLock {
  pthread_rwlock_t native;
};

struct PlainMutex {
  pthread_mutex_t native;
};

namespace {

// The five functions of the slim lock, filled once per process.
struct SlimFunctions {
  int (*initialize)(pthread_rwlock_t*, const pthread_rwlockattr_t*) = nullptr;
  int (*destroy)(pthread_rwlock_t*) = nullptr;
  int (*acquireShared)(pthread_rwlock_t*) = nullptr;
  int (*acquireExclusive)(pthread_rwlock_t*) = nullptr;
  int (*release)(pthread_rwlock_t*) = nullptr;

  bool complete() const {
    return initialize != nullptr && destroy != nullptr && acquireShared != nullptr &&
           acquireExclusive != nullptr && release != nullptr;
  }
};

template <typename Function>
void lookUp(const char* name, Function* function) {
  // Converting an object pointer from dlsym to a function pointer is how
  // the loader interface is meant to be used.
  *function = reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
}

const SlimFunctions& slimFunctions() {
  static const SlimFunctions functions = [] {
    SlimFunctions found;
    lookUp("pthread_rwlock_init", &found.initialize);
    lookUp("pthread_rwlock_destroy", &found.destroy);
    lookUp("pthread_rwlock_rdlock", &found.acquireShared);
    lookUp("pthread_rwlock_wrlock", &found.acquireExclusive);
    lookUp("pthread_rwlock_unlock", &found.release);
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

void check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

void SlimRwLockDeleter::operator()(SlimRwLock* lock) const {
  if (lock == nullptr) return;
  slimFunctions().destroy(&lock->native);
  std::default_delete<SlimRwLock>()(lock);
}

void PlainMutexDeleter::operator()(PlainMutex* mutex) const {
  if (mutex == nullptr) return;
  ::pthread_mutex_destroy(&mutex->native);
  std::default_delete<PlainMutex>()(mutex);
}

bool slimRwLockAvailable() {
  return !gForcedMissing.load(std::memory_order_relaxed) && slimFunctions().complete();
}

SlimRwLockPtr newSlimRwLock() {
  if (!slimRwLockAvailable()) return nullptr;
  auto storage = std::make_unique<SlimRwLock>();
  check(slimFunctions().initialize(&storage->native, nullptr), "slim reader/writer lock");
  return SlimRwLockPtr(storage.release());
}

// A failing call on a lock set up properly means memory was corrupted: stop
// rather than run unprotected.
void lockShared(SlimRwLock& lock) { check(slimFunctions().acquireShared(&lock.native), "lock shared"); }

void unlockShared(SlimRwLock& lock) { check(slimFunctions().release(&lock.native), "unlock shared"); }

void lockExclusive(SlimRwLock& lock) {
  check(slimFunctions().acquireExclusive(&lock.native), "lock exclusive");
}

void unlockExclusive(SlimRwLock& lock) { check(slimFunctions().release(&lock.native), "unlock exclusive"); }

PlainMutexPtr newPlainMutex() {
  auto storage = std::make_unique<PlainMutex>();
  check(::pthread_mutex_init(&storage->native, nullptr), "plain mutex");
  return PlainMutexPtr(storage.release());
}

void lock(PlainMutex& mutex) { check(::pthread_mutex_lock(&mutex.native), "lock"); }

void unlock(PlainMutex& mutex) { check(::pthread_mutex_unlock(&mutex.native), "unlock"); }

void forceSlimRwLockMissingForTesting(bool missing) {
  gForcedMissing.store(missing, std::memory_order_relaxed);
}

}  // namespace os
