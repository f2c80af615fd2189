#pragma once
// The buffers of one program's frame messages, used again once the last
// connection, the kept group and the stats are done with a message: a frame
// costs no allocation of its size, and the memory its pages were faulted in
// for stays in use. A message may outlive its ingest and the pool's owner;
// its buffer then goes when the message does.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/common/Mutex.h"

namespace tools {
namespace agent {

// Thread-safe: mMutex guards mFree and mFreeBytes; the limits are constant.
class FramePool : public std::enable_shared_from_this<FramePool> {
 public:
  // What the pool keeps of the buffers given back; beyond these they are
  // freed. About a key-frame group of a 20 Mbit/s program.
  static constexpr size_t kMaxFreeBuffers = 256;
  static constexpr size_t kMaxFreeBytes = 4u << 20;

  static std::shared_ptr<FramePool> create();
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // An empty buffer with room for at least size bytes: a free one that fits
  // and is not far larger, or a new one. Back in the pool when the last
  // copy of the pointer goes.
  std::shared_ptr<std::vector<uint8_t>> take(size_t size);

  size_t freeBuffers() const;

 private:
  struct GiveBack {
    std::shared_ptr<FramePool> pool;
    void operator()(std::vector<uint8_t>* buffer) const;
  };

  FramePool() = default;
  void giveBack(std::vector<uint8_t>* buffer);

  mutable Mutex<std::mutex> mMutex;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> mFree GUARDED_BY(mMutex);
  size_t mFreeBytes GUARDED_BY(mMutex) = 0;
};

}  // namespace agent
}  // namespace tools
