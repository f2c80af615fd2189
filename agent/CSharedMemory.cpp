/*
 * Puts every operation on the named memory block under one exclusive lock, taken by a scoped guard
 * and released on return or exception. The block's state lives in mMemory, and the methods pass
 * its results straight through.
 */
#include "agent/CSharedMemory.h"

#include "agent/CEveryoneSecurityAttributes.h"
#include "agent/ObjectNames.h"

namespace Pelvane {
namespace Ortolan {
namespace {

class SCOPED_CAPABILITY ExclusiveHold {
 public:
  explicit ExclusiveHold(CRWLock& lock) ACQUIRE(lock) : mLock(lock) { mLock.lockExclusive(); }
  ~ExclusiveHold() RELEASE() { mLock.unlockExclusive(); }

  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  CRWLock& mLock;
};

}  // namespace

CSharedMemory::CSharedMemory() = default;

CSharedMemory::~CSharedMemory() {
  // The guard is a local, so it unlocks at the end of this body, before mLock is destroyed.
  ExclusiveHold hold(mLock);
  mMemory.close();
}

int32_t CSharedMemory::create(const std::string& name, uint32_t size) {
  ExclusiveHold hold(mLock);
  // A held block must be closed before another can be created.
  if (mMemory.isOpen()) return -1;
  // Released before returning: the system copies what it needs.
  const CEveryoneSecurityAttributes everyone;
  return mMemory.create(systemObjectName(name), size, everyone.get());
}

bool CSharedMemory::map() {
  ExclusiveHold hold(mLock);
  return mMemory.map();
}

bool CSharedMemory::read(void* out, uint32_t size) {
  ExclusiveHold hold(mLock);
  return mMemory.read(out, size);
}

bool CSharedMemory::unmap() {
  ExclusiveHold hold(mLock);
  return mMemory.unmap();
}

void CSharedMemory::close() {
  ExclusiveHold hold(mLock);
  mMemory.close();
}

// The lock covers fetching the pointer, not using it: callers must keep unmap() and close() away
// while they use the view.
void* CSharedMemory::view() const {
  ExclusiveHold hold(mLock);
  return mMemory.view();
}

}  // namespace Ortolan
}  // namespace Pelvane
