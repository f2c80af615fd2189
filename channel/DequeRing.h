#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "channel/DequeData.h"

namespace Pelvane {
namespace Ortolan {

// A delivery queue's entries in a ring the queue owns. Its storage grows by
// doubling, up to the largest the queue has held, and is never given back
// before the ring goes: a queue in steady state allocates nothing, and the
// delivery thread that takes entries out frees nothing but their shares.
//
// Not thread-safe: its owner guards it (IReceiver4Impl's queue lock).
class DequeRing {
 public:
  DequeRing() = default;
  DequeRing(const DequeRing&) = delete;
  DequeRing& operator=(const DequeRing&) = delete;

  bool empty() const { return mSize == 0; }
  size_t size() const { return mSize; }
  size_t capacity() const { return mCapacity; }

  // Front is index 0. Requires i < size().
  DequeData& operator[](size_t i) { return mSlots[(mHead + i) & (mCapacity - 1)]; }
  DequeData& front() { return mSlots[mHead]; }

  // May throw std::bad_alloc when the ring must grow; it is unchanged then.
  void push_back(const DequeData& entry) {
    if (mSize == mCapacity) Grow();
    mSlots[(mHead + mSize) & (mCapacity - 1)] = entry;
    ++mSize;
  }
  void push_front(const DequeData& entry) {
    if (mSize == mCapacity) Grow();
    mHead = (mHead + mCapacity - 1) & (mCapacity - 1);
    mSlots[mHead] = entry;
    ++mSize;
  }
  // Moves the front entry out; its slot keeps no share. Requires !empty().
  DequeData take_front() {
    DequeData entry = std::move(mSlots[mHead]);
    Release(mSlots[mHead]);
    mHead = (mHead + 1) & (mCapacity - 1);
    --mSize;
    return entry;
  }
  void pop_front() { take_front(); }
  // Keeps the first `count` entries, dropping the shares of the rest.
  void truncate(size_t count) {
    while (mSize > count) {
      Release((*this)[mSize - 1]);
      --mSize;
    }
  }
  void clear() {
    truncate(0);
    mHead = 0;
  }

 private:
  static constexpr size_t kFirstCapacity = 16;

  static void Release(DequeData& slot) {
    slot.mFrame.reset();
    slot.mProgram.reset();
    slot.mIsFrame = false;
  }

  void Grow() {
    const size_t capacity = mCapacity == 0 ? kFirstCapacity : mCapacity * 2;
    std::unique_ptr<DequeData[]> slots(new DequeData[capacity]);
    for (size_t i = 0; i < mSize; ++i) slots[i] = std::move((*this)[i]);
    mSlots = std::move(slots);
    mCapacity = capacity;
    mHead = 0;
  }

  std::unique_ptr<DequeData[]> mSlots;
  size_t mCapacity = 0;  // 0 or a power of two
  size_t mHead = 0;
  size_t mSize = 0;
};

}  // namespace Ortolan
}  // namespace Pelvane
