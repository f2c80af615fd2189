#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "channel/DequeData.h"

namespace Pelvane {
namespace Ortolan {

// A delivery queue's entries in a ring the queue owns. Its storage grows by
// doubling, up to the largest the queue has held, and is never given back
// before the ring goes: a queue in steady state allocates nothing.
//
// The delivery thread parks the shares of the entries it has delivered in
// the free slots the producer fills next, and the producer drops them as it
// overwrites those slots: the last share of a frame then goes on the thread
// that made the frame, whose malloc cache takes the memory back without a
// lock, and the delivery thread frees nothing. At most kMaxParked wait so.
//
// Not thread-safe: its owner guards it (IReceiver4Impl's queue lock).
class DequeRing {
 public:
  // One delivery batch.
  static constexpr size_t kMaxParked = 10;

  DequeRing() = default;
  DequeRing(const DequeRing&) = delete;
  DequeRing& operator=(const DequeRing&) = delete;

  bool empty() const { return mSize == 0; }
  size_t size() const { return mSize; }
  size_t capacity() const { return mCapacity; }
  size_t parked() const { return mParked; }

  // Front is index 0. Requires i < size().
  DequeData& operator[](size_t i) { return mSlots[(mHead + i) & (mCapacity - 1)]; }
  DequeData& front() { return mSlots[mHead]; }

  // May throw std::bad_alloc when the ring must grow; it is unchanged then.
  // Drops the share parked in the slot it fills, if any.
  void push_back(const DequeData& entry) {
    if (mSize == mCapacity) Grow();
    mSlots[(mHead + mSize) & (mCapacity - 1)] = entry;
    if (mParked > 0) --mParked;
    ++mSize;
  }
  void push_front(const DequeData& entry) {
    if (mSize == mCapacity) Grow();
    mHead = (mHead + mCapacity - 1) & (mCapacity - 1);
    // With no slot free, the one before the head holds the last parked share.
    if (mSize + mParked == mCapacity) --mParked;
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
  // Keeps the first `count` entries, dropping the shares of the rest and
  // the parked ones.
  void truncate(size_t count) {
    DropParked();
    while (mSize > count) {
      Release((*this)[mSize - 1]);
      --mSize;
    }
  }
  void clear() {
    truncate(0);
    mHead = 0;
  }
  // Moves delivered entries into the slots behind the last entry while
  // fewer than kMaxParked are parked and a slot is free; returns how many
  // it took, from the first. The caller drops the rest itself.
  size_t park(DequeData* entries, size_t count) {
    size_t moved = 0;
    while (moved < count && mParked < kMaxParked && mSize + mParked < mCapacity) {
      mSlots[(mHead + mSize + mParked) & (mCapacity - 1)] = std::move(entries[moved]);
      ++mParked;
      ++moved;
    }
    return moved;
  }

 private:
  static constexpr size_t kFirstCapacity = 16;

  static void Release(DequeData& slot) {
    slot.mFrame.reset();
    slot.mProgram.reset();
    slot.mIsFrame = false;
  }

  void DropParked() {
    for (; mParked > 0; --mParked) Release(mSlots[(mHead + mSize + mParked - 1) & (mCapacity - 1)]);
  }

  // The parked shares go with the old storage.
  void Grow() {
    const size_t capacity = mCapacity == 0 ? kFirstCapacity : mCapacity * 2;
    std::unique_ptr<DequeData[]> slots(new DequeData[capacity]);
    for (size_t i = 0; i < mSize; ++i) slots[i] = std::move((*this)[i]);
    mSlots = std::move(slots);
    mCapacity = capacity;
    mHead = 0;
    mParked = 0;
  }

  // Slots [mHead, mHead + mSize) hold the entries and the next mParked
  // slots the parked shares, all modulo mCapacity; every other slot is empty.
  std::unique_ptr<DequeData[]> mSlots;
  size_t mCapacity = 0;  // 0 or a power of two
  size_t mHead = 0;
  size_t mSize = 0;
  size_t mParked = 0;
};

}  // namespace Ortolan
}  // namespace Pelvane
