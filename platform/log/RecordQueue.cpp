#include "platform/log/RecordQueue.h"

#include <cstdint>

#include "os/ThreadSignals.h"

namespace log_writer {

namespace {

size_t roundUpToPowerOfTwo(size_t n) {
  size_t capacity = 2;
  while (capacity < n) capacity *= 2;
  return capacity;
}

}  // namespace

RecordQueue::RecordQueue(size_t capacity, Write write)
    : mMask(roundUpToPowerOfTwo(capacity) - 1), mSlots(new Slot[mMask + 1]), mWrite(std::move(write)) {
  for (size_t i = 0; i <= mMask; ++i) mSlots[i].sequence.store(i, std::memory_order_relaxed);
  // The writer starts with the module, maybe before its process blocks the
  // signals it waits for on a thread of its own.
  mThread = os::startThreadWithoutProcessSignals([this] { run(); });
}

RecordQueue::~RecordQueue() {
  {
    MutexLock lock(mWakeLock);
    mStopping = true;
  }
  mWakeUp.notify_one();
  if (mThread.joinable()) mThread.join();
}

RecordQueue::Slot* RecordQueue::reserve() {
  size_t position = mTail.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = mSlots[position & mMask];
    const size_t sequence = slot.sequence.load(std::memory_order_acquire);
    const auto lag = static_cast<intptr_t>(sequence - position);
    if (lag == 0) {
      if (mTail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        slot.position = position;
        slot.marker = false;
        return &slot;
      }
    } else if (lag < 0) {
      // The writer has not yet taken the record of a lap ago.
      mDropped.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    } else {
      position = mTail.load(std::memory_order_relaxed);
    }
  }
}

void RecordQueue::publish(Slot* slot) {
  // Sequentially consistent with the writer's going to sleep and looking
  // once more: either it sees this record or this caller sees it asleep.
  slot->sequence.store(slot->position + 1, std::memory_order_seq_cst);
  int state = mState.load(std::memory_order_seq_cst);
  if (state == kAsleep ||
      (state == kDozing && mTail.load(std::memory_order_relaxed) - mHead.load(std::memory_order_relaxed) > mMask / 2)) {
    // One caller wakes it; the others see it awake.
    if (mState.compare_exchange_strong(state, kAwake, std::memory_order_relaxed)) wake();
  }
}

bool RecordQueue::postMarker(uint32_t ticket) {
  Slot* slot = reserve();
  if (slot == nullptr) return false;
  slot->marker = true;
  slot->ticket = ticket;
  slot->line.clear();
  publish(slot);
  wake();
  return true;
}

void RecordQueue::wake() {
  {
    MutexLock lock(mWakeLock);
    mWakeRequested = true;
  }
  mWakeUp.notify_one();
}

bool RecordQueue::ready(size_t position) const {
  // See publish: the order matters where the writer goes to sleep.
  return mSlots[position & mMask].sequence.load(std::memory_order_seq_cst) == position + 1;
}

bool RecordQueue::empty() const { return !ready(mHead.load(std::memory_order_relaxed)); }

bool RecordQueue::takeOne() {
  const size_t head = mHead.load(std::memory_order_relaxed);
  if (!ready(head)) return false;
  Slot& slot = mSlots[head & mMask];
  // The writer owns the slot until it hands it back for the next lap; the
  // head moves first, so that the record's writing sees the rest as queued.
  mHead.store(head + 1, std::memory_order_relaxed);
  mWrite(slot);
  slot.sequence.store(head + mMask + 1, std::memory_order_release);
  return true;
}

void RecordQueue::run() {
  for (;;) {
    mState.store(kAwake, std::memory_order_relaxed);
    while (takeOne()) {
    }
    UniqueMutexLock lock(mWakeLock);
    if (mStopping) return;
    mState.store(kDozing, std::memory_order_relaxed);
    mWakeUp.wait_for(lock.native(), kDoze, [this]() REQUIRES(mWakeLock) { return mWakeRequested || mStopping; });
    mWakeRequested = false;
    if (mStopping) continue;
    lock.unlock();
    if (!empty()) continue;
    lock.lock();
    mState.store(kAsleep, std::memory_order_seq_cst);
    if (!empty()) continue;
    mWakeUp.wait(lock.native(), [this]() REQUIRES(mWakeLock) { return mWakeRequested || mStopping; });
    mWakeRequested = false;
  }
}

}  // namespace log_writer
