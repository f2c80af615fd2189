#include "os/NamedRobustMutex.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "os/posix/NamedSharedBlock.h"

namespace os {

static_assert(NamedRobustMutex::kInfinite == NamedSharedBlock::kInfinite, "one value for an unlimited wait");

// The block's lock excludes other descriptors, not the threads that share
// this one: they take turns through `held` first, and only the thread that
// set it touches the block's lock.
struct NamedRobustMutex::State {
  NamedSharedBlock block;  // opened by create(), then locked and unlocked by the holder alone
  std::mutex holdGuard;
  // The process whose threads `held` is about: set by create() before
  // publishing, then guarded by holdGuard. A child made by fork starts
  // afresh, as the threads that held it stayed behind.
  int32_t pid = -1;
  std::condition_variable released;  // notified under holdGuard when held turns false
  bool held = false;                 // guarded by holdGuard
  std::thread::id holder;            // guarded by holdGuard; meaningful while held
};

NamedRobustMutex::NamedRobustMutex() : mState(std::make_unique<State>()), mMutex(nullptr) {}

NamedRobustMutex::~NamedRobustMutex() = default;

int32_t NamedRobustMutex::create(const std::string& name) {
  MutexLock guard(mCreateGuard);
  if (mMutex.load(std::memory_order_acquire) != nullptr) return -1;
  // Nothing but the lock: no content another account could spoil.
  const int32_t result = mState->block.open(name, 0, NamedSharedBlock::Initializer());
  if (result < 0) return -1;
  mState->pid = static_cast<int32_t>(::getpid());
  mMutex.store(mState.get(), std::memory_order_release);
  return result;
}

bool NamedRobustMutex::isCreated() const { return mMutex.load(std::memory_order_acquire) != nullptr; }

int32_t NamedRobustMutex::lock(uint32_t milliseconds) {
  auto* state = static_cast<State*>(mMutex.load(std::memory_order_acquire));
  if (state == nullptr) return -2;
  using Clock = std::chrono::steady_clock;
  const bool forever = milliseconds == kInfinite;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
  const std::thread::id me = std::this_thread::get_id();
  {
    std::unique_lock<std::mutex> hold(state->holdGuard);
    const int32_t pid = static_cast<int32_t>(::getpid());
    if (state->pid != pid) {
      state->pid = pid;
      state->held = false;
    }
    if (state->held && state->holder == me) return -2;
    while (state->held) {
      if (forever) {
        state->released.wait(hold);
      } else if (state->released.wait_until(hold, deadline) == std::cv_status::timeout && state->held) {
        return -1;
      }
    }
    state->held = true;
    state->holder = me;
  }
  uint32_t left = kInfinite;
  if (!forever) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    left = rest > 0 ? static_cast<uint32_t>(rest) : 0;
  }
  const int32_t result = state->block.lock(left);
  if (result != 0) {
    std::lock_guard<std::mutex> hold(state->holdGuard);
    state->held = false;
    state->released.notify_one();
  }
  return result;
}

void NamedRobustMutex::unlock() {
  auto* state = static_cast<State*>(mMutex.load(std::memory_order_acquire));
  if (state == nullptr) return;
  std::lock_guard<std::mutex> hold(state->holdGuard);
  if (state->pid != static_cast<int32_t>(::getpid()) || !state->held ||
      state->holder != std::this_thread::get_id()) {
    return;
  }
  state->block.unlock();
  state->held = false;
  state->released.notify_one();
}

}  // namespace os
