#include "os/NamedMemory.h"

#include <new>

#include "os/posix/FileMode.h"
#include "os/posix/MappedView.h"
#include "os/posix/SharedMemoryObject.h"
#include "os/posix/TrustedUsers.h"

namespace os {
namespace {

// What CEveryoneSecurityAttributes stands for here, and the access of a new
// block when it cannot be built.
constexpr uint32_t kEveryoneMode = 0666;
constexpr uint32_t kOwnerOnlyMode = 0600;

}  // namespace

struct NamedMemory::State {
  SharedMemoryObject handle;
  MappedView view;
  uint32_t size = 0;
  bool removeNameAtClose = false;  // this object made the block
  std::string name;                // the block to remove at close
};

NamedMemory::NamedMemory() = default;

NamedMemory::~NamedMemory() { close(); }

int32_t NamedMemory::create(const std::string& name, uint32_t size, const void* everyone) {
  if (mState || size == 0) return -1;
  std::unique_ptr<State> state(new (std::nothrow) State());
  if (!state) return -1;
  const int32_t result = state->handle.createOrOpen(name, everyone != nullptr ? kEveryoneMode : kOwnerOnlyMode);
  if (result < 0) return -1;
  if (result == 0) {
    // The umask narrowed the mode; a block that stays owner-only is still
    // usable by this account, so go on.
    if (everyone != nullptr) (void)setFileMode(state->handle.fd(), kEveryoneMode);
    if (!state->handle.resize(size)) {
      state->handle.removeNameIfStillOurs(name);
      return -1;
    }
    state->removeNameAtClose = true;
    state->name = name;
  } else {
    uint32_t owner = 0;
    if (!state->handle.describe(&owner, nullptr)) return -1;
    // Whoever made it may have put anything in it: as good as no block.
    if (!isTrustedUid(owner)) return 0;
  }
  state->size = size;
  mState = std::move(state);
  return result;
}

bool NamedMemory::isOpen() const { return static_cast<bool>(mState); }

bool NamedMemory::map() {
  if (!mState) return false;
  if (mState->view.data() != nullptr) return true;
  return mState->view.map(mState->handle, mState->size);
}

bool NamedMemory::read(void* out, uint32_t size) {
  if (!mState || size == 0 || size > mState->size) return false;
  return mState->handle.readExactly(out, size, 0);
}

bool NamedMemory::unmap() { return mState && mState->view.unmap(); }

void NamedMemory::close() {
  if (!mState) return;
  mState->view.unmap();
  if (mState->removeNameAtClose) mState->handle.removeNameIfStillOurs(mState->name);
  mState.reset();
}

void* NamedMemory::view() const { return mState ? mState->view.data() : nullptr; }

}  // namespace os
