// The frame messages' buffers used again: never while any copy of a message
// is held (its bytes would change under a connection writing it), and still
// sound when messages outlive the pool.

#include "tools/agent/FramePool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tools::agent::FramePool;
using Buffer = std::shared_ptr<std::vector<uint8_t>>;

Buffer filled(FramePool& pool, size_t size, uint8_t seed) {
  Buffer buffer = pool.take(size);
  EXPECT_TRUE(buffer->empty());
  EXPECT_GE(buffer->capacity(), size);
  for (size_t i = 0; i < size; ++i) buffer->push_back(static_cast<uint8_t>(seed + i * 13));
  return buffer;
}

bool intact(const std::vector<uint8_t>& buffer, size_t size, uint8_t seed) {
  if (buffer.size() != size) return false;
  for (size_t i = 0; i < size; ++i) {
    if (buffer[i] != static_cast<uint8_t>(seed + i * 13)) return false;
  }
  return true;
}

TEST(FramePool, HandsOutAGivenBackBufferOnlyWhenNoCopyIsHeldAndItFits) {
  std::shared_ptr<FramePool> pool = FramePool::create();
  Buffer held = filled(*pool, 20000, 1);
  std::shared_ptr<const std::vector<uint8_t>> copy = held;  // as a connection's queue holds it
  held.reset();
  Buffer other = filled(*pool, 20000, 2);
  EXPECT_NE(other->data(), copy->data());
  EXPECT_TRUE(intact(*copy, 20000, 1));

  const uint8_t* const given = copy->data();
  copy.reset();
  EXPECT_EQ(pool->freeBuffers(), 1u);
  // An audio frame does not take a video frame's buffer; a video frame does.
  Buffer small = pool->take(300);
  EXPECT_NE(small->data(), given);
  Buffer again = pool->take(18000);
  EXPECT_EQ(again->data(), given);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(pool->freeBuffers(), 0u);
}

TEST(FramePool, KeepsNoMoreThanItsLimits) {
  std::shared_ptr<FramePool> pool = FramePool::create();
  {
    std::vector<Buffer> many;
    for (size_t i = 0; i < FramePool::kMaxFreeBuffers + 20; ++i) many.push_back(pool->take(100));
  }
  EXPECT_EQ(pool->freeBuffers(), FramePool::kMaxFreeBuffers);

  std::shared_ptr<FramePool> large = FramePool::create();
  {
    Buffer a = large->take(FramePool::kMaxFreeBytes / 2 + 1);
    Buffer b = large->take(FramePool::kMaxFreeBytes / 2 + 1);
  }
  EXPECT_EQ(large->freeBuffers(), 1u);
}

TEST(FramePool, MessagesOutliveThePool) {
  std::shared_ptr<FramePool> pool = FramePool::create();
  Buffer kept = filled(*pool, 5000, 9);
  Buffer given = filled(*pool, 5000, 10);
  given.reset();
  pool.reset();
  EXPECT_TRUE(intact(*kept, 5000, 9));
  kept.reset();  // the pool goes with its last message; ASan sees any leak or double free
}

// The ingest takes and fills while sessions on other threads write and drop
// their copies: no message changes while a session holds it.
TEST(FramePool, BuffersDroppedOnOtherThreadsAreNotChangedWhileHeld) {
  constexpr int kMessages = 3000;
  constexpr int kReaders = 2;
  std::shared_ptr<FramePool> pool = FramePool::create();
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<Buffer, int>> queues[kReaders];
  bool done = false;
  int bad = 0;
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (;;) {
        std::pair<Buffer, int> item;
        {
          std::unique_lock<std::mutex> hold(mutex);
          changed.wait(hold, [&] { return done || !queues[r].empty(); });
          if (queues[r].empty()) return;
          item = std::move(queues[r].front());
          queues[r].pop_front();
        }
        const size_t size = 100 + static_cast<size_t>(item.second % 7) * 3000;
        if (!intact(*item.first, size, static_cast<uint8_t>(item.second))) {
          std::lock_guard<std::mutex> hold(mutex);
          ++bad;
        }
      }
    });
  }
  for (int i = 0; i < kMessages; ++i) {
    Buffer message = filled(*pool, 100 + static_cast<size_t>(i % 7) * 3000, static_cast<uint8_t>(i));
    {
      std::lock_guard<std::mutex> hold(mutex);
      for (auto& queue : queues) queue.emplace_back(message, i);
    }
    changed.notify_all();
  }
  {
    std::lock_guard<std::mutex> hold(mutex);
    done = true;
  }
  changed.notify_all();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(pool->freeBuffers(), 0u);
}

}  // namespace
