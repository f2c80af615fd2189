#include "os/NamedRobustMutex.h"

#include "os/posix/NamedSharedBlock.h"
#include "os/posix/ProcessMutex.h"

namespace os {

static_assert(NamedRobustMutex::kInfinite == ProcessMutex::kInfinite, "one value for an unlimited wait");

struct NamedRobustMutex::State {
  NamedSharedBlock block;
};

NamedRobustMutex::NamedRobustMutex() : mState(std::make_unique<State>()), mMutex(nullptr) {}

NamedRobustMutex::~NamedRobustMutex() = default;

int32_t NamedRobustMutex::create(const std::string& name) {
  MutexLock guard(mCreateGuard);
  if (mMutex.load(std::memory_order_acquire) != nullptr) return -1;
  const int32_t result = mState->block.open(name, sizeof(ProcessMutex),
                                            [](void* memory) { return static_cast<ProcessMutex*>(memory)->init(); });
  if (result < 0) return -1;
  mMutex.store(mState->block.data(), std::memory_order_release);
  return result;
}

bool NamedRobustMutex::isCreated() const { return mMutex.load(std::memory_order_acquire) != nullptr; }

int32_t NamedRobustMutex::lock(uint32_t milliseconds) {
  auto* mutex = static_cast<ProcessMutex*>(mMutex.load(std::memory_order_acquire));
  return mutex == nullptr ? -2 : mutex->lock(milliseconds);
}

void NamedRobustMutex::unlock() {
  auto* mutex = static_cast<ProcessMutex*>(mMutex.load(std::memory_order_acquire));
  if (mutex != nullptr) mutex->unlock();
}

}  // namespace os
