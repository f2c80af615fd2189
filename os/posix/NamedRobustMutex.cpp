#include "os/NamedRobustMutex.h"

namespace os {

NamedRobustMutex::NamedRobustMutex() : mMutex(nullptr) {}

NamedRobustMutex::~NamedRobustMutex() = default;

int32_t NamedRobustMutex::create(const std::string& name) {
  MutexLock guard(mCreateGuard);
  if (mMutex.load(std::memory_order_acquire) != nullptr) return -1;
  const int32_t result = mBlock.open(name, sizeof(ProcessMutex),
                                     [](void* memory) { return static_cast<ProcessMutex*>(memory)->init(); });
  if (result < 0) return -1;
  mMutex.store(static_cast<ProcessMutex*>(mBlock.data()), std::memory_order_release);
  return result;
}

bool NamedRobustMutex::isCreated() const { return mMutex.load(std::memory_order_acquire) != nullptr; }

int32_t NamedRobustMutex::lock(uint32_t milliseconds) {
  ProcessMutex* mutex = mMutex.load(std::memory_order_acquire);
  return mutex == nullptr ? -2 : mutex->lock(milliseconds);
}

void NamedRobustMutex::unlock() {
  ProcessMutex* mutex = mMutex.load(std::memory_order_acquire);
  if (mutex != nullptr) mutex->unlock();
}

}  // namespace os
