#include "agent/CSharedMemory.h"

#include "agent/CEveryoneSecurityAttributes.h"
#include "agent/ObjectNames.h"
#include "os/TrustedUsers.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// Access of a new block when the everyone attributes cannot be built.
constexpr uint32_t kOwnerOnlyMode = 0600;

class ExclusiveHold {
 public:
  explicit ExclusiveHold(CRWLock& lock) : mLock(lock) { mLock.lockExclusive(); }
  ~ExclusiveHold() { mLock.unlockExclusive(); }

  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  CRWLock& mLock;
};

}  // namespace

CSharedMemory::CSharedMemory() : mSize(0), mCreated(false), mRemoveNameAtClose(false) {}

CSharedMemory::~CSharedMemory() {
  ExclusiveHold hold(mLock);
  closeLocked();
}

int32_t CSharedMemory::create(const std::string& name, uint32_t size) {
  ExclusiveHold hold(mLock);
  if (mCreated || size == 0) return -1;
  const CEveryoneSecurityAttributes everyone;
  const ObjectSecurityAttributes* attributes = everyone.get();
  const std::string systemName = posixObjectName(name);
  const int32_t result =
      mHandle.createOrOpen(systemName, attributes != nullptr ? attributes->mode : kOwnerOnlyMode);
  if (result < 0) return -1;
  if (result == 0) {
    // The umask narrowed the mode; a block that stays owner-only is still
    // usable by this account, so go on.
    if (attributes != nullptr) (void)everyone.applyTo(mHandle.fd());
    if (!mHandle.resize(size)) {
      mHandle.removeNameIfStillOurs(systemName);
      mHandle.close();
      return -1;
    }
    mRemoveNameAtClose = true;
    mName = systemName;
  } else {
    uint32_t owner = 0;
    if (!mHandle.describe(&owner, nullptr)) {
      mHandle.close();
      return -1;
    }
    if (!os::isTrustedUid(owner)) {
      // Whoever made it may have put anything in it: as good as no block.
      mHandle.close();
      return 0;
    }
  }
  mSize = size;
  mCreated = true;
  return result;
}

bool CSharedMemory::map() {
  ExclusiveHold hold(mLock);
  if (!mCreated) return false;
  if (mView.data() != nullptr) return true;
  return mView.map(mHandle, mSize);
}

bool CSharedMemory::read(void* out, uint32_t size) {
  ExclusiveHold hold(mLock);
  if (!mCreated || size == 0 || size > mSize) return false;
  return mHandle.readExactly(out, size, 0);
}

bool CSharedMemory::unmap() {
  ExclusiveHold hold(mLock);
  return mCreated && mView.unmap();
}

void CSharedMemory::close() {
  ExclusiveHold hold(mLock);
  closeLocked();
}

void* CSharedMemory::view() const {
  ExclusiveHold hold(mLock);
  return mView.data();
}

void CSharedMemory::closeLocked() {
  if (!mCreated) return;
  mView.unmap();
  if (mRemoveNameAtClose) mHandle.removeNameIfStillOurs(mName);
  mHandle.close();
  mSize = 0;
  mCreated = false;
  mRemoveNameAtClose = false;
  mName.clear();
}

}  // namespace Ortolan
}  // namespace Pelvane
