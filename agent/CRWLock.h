#pragma once
// A reader/writer lock on the system's slim reader/writer lock where the
// running system offers it, and on a plain mutex otherwise (then shared
// holders exclude each other too). The choice is made per lock at
// construction; the slim lock's functions are looked up once per process.
// Not recursive.
//
// Thread-safe. Which of the two locks is used is constant after
// construction.

#include "os/RwLockPrimitives.h"
#include "platform/common/ThreadAnnotations.h"

namespace Pelvane {
namespace Ortolan {

class CAPABILITY("mutex") CRWLock {
 public:
  // Throws std::bad_alloc or std::system_error when neither lock can be set
  // up, so that no CRWLock exists that does not lock.
  CRWLock();
  // No thread may hold the lock any more.
  ~CRWLock();

  CRWLock(const CRWLock&) = delete;
  CRWLock& operator=(const CRWLock&) = delete;

  void lockExclusive() ACQUIRE();
  void unlockExclusive() RELEASE();
  void lockShared() ACQUIRE_SHARED();
  void unlockShared() RELEASE_SHARED();

  // True when this lock stands on the slim lock rather than the fallback.
  bool usesSlimLock() const { return mSlimLock != nullptr; }

  // For tests only: while `missing` is true, locks constructed afterwards
  // find no slim lock and take the fallback; locks made before are not
  // affected.
  static void forceSlimLockMissingForTesting(bool missing);

 private:
  os::SlimRwLockPtr mSlimLock;         // null when the fallback is used; constant after construction
  os::PlainMutexPtr mCriticalSection;  // null when the slim lock is used; constant after construction
};

}  // namespace Ortolan
}  // namespace Pelvane
