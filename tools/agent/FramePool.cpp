#include "FramePool.h"

namespace tools {
namespace agent {
namespace {

// A buffer this much larger than asked for is left to a larger frame: an
// audio frame must not hold a key frame's memory for the second it is kept.
bool fitsWithoutWaste(size_t capacity, size_t size) { return capacity >= size && capacity / 4 <= size + 4096; }

}  // namespace

std::shared_ptr<FramePool> FramePool::create() { return std::shared_ptr<FramePool>(new FramePool()); }

std::shared_ptr<std::vector<uint8_t>> FramePool::take(size_t size) {
  std::unique_ptr<std::vector<uint8_t>> buffer;
  {
    MutexLock hold(mMutex);
    // The smallest that fits.
    size_t best = mFree.size();
    for (size_t i = 0; i < mFree.size(); ++i) {
      const size_t capacity = mFree[i]->capacity();
      if (fitsWithoutWaste(capacity, size) && (best == mFree.size() || capacity < mFree[best]->capacity())) best = i;
    }
    if (best < mFree.size()) {
      buffer = std::move(mFree[best]);
      mFree[best] = std::move(mFree.back());
      mFree.pop_back();
      mFreeBytes -= buffer->capacity();
    }
  }
  if (!buffer) buffer = std::make_unique<std::vector<uint8_t>>();
  buffer->clear();
  buffer->reserve(size);
  GiveBack back{shared_from_this()};
  // On a failed allocation of its own the shared_ptr gives the buffer back.
  return std::shared_ptr<std::vector<uint8_t>>(buffer.release(), std::move(back));
}

size_t FramePool::freeBuffers() const {
  MutexLock hold(mMutex);
  return mFree.size();
}

void FramePool::GiveBack::operator()(std::vector<uint8_t>* buffer) const { pool->giveBack(buffer); }

void FramePool::giveBack(std::vector<uint8_t>* buffer) {
  std::unique_ptr<std::vector<uint8_t>> owned(buffer);
  MutexLock hold(mMutex);
  if (mFree.size() >= kMaxFreeBuffers || mFreeBytes + owned->capacity() > kMaxFreeBytes) return;
  mFreeBytes += owned->capacity();
  mFree.push_back(std::move(owned));
}

}  // namespace agent
}  // namespace tools
