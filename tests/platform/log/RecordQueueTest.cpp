#include "platform/log/RecordQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace log_writer {
namespace {

using namespace std::chrono_literals;

// What the writer thread got, in order.
class Written {
 public:
  RecordQueue::Write writer() {
    return [this](const RecordQueue::Slot& slot) {
      std::unique_lock<std::mutex> lock(mLock);
      mBlocked.wait(lock, [this] { return !mHold; });
      mLines.emplace_back(slot.marker ? "marker " + std::to_string(slot.ticket)
                                      : std::string(slot.line.data(), slot.line.size()));
      mChanged.notify_all();
    };
  }
  void hold(bool held) {
    {
      std::lock_guard<std::mutex> lock(mLock);
      mHold = held;
    }
    mBlocked.notify_all();
  }
  // Waits, bounded, until `count` lines are there.
  bool waitFor(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mLock);
    return mChanged.wait_for(lock, timeout, [&] { return mLines.size() >= count; });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mLock);
    return mLines;
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;  // used with mLock
  std::condition_variable mBlocked;  // used with mLock
  bool mHold = false;                // guarded by mLock
  std::vector<std::string> mLines;   // guarded by mLock
};

bool post(RecordQueue& queue, const std::string& text) {
  RecordQueue::Slot* slot = queue.reserve();
  if (slot == nullptr) return false;
  slot->level = LogLevel::Warning;
  slot->line.clear();
  slot->line.append(text);
  queue.publish(slot);
  return true;
}

// Writers racing the writer thread as it dozes and falls asleep: every
// record is either written, in its writer's order, or counted as dropped.
TEST(RecordQueueTest, EveryRecordIsWrittenInOrderOrCountedAsDropped) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  Written written;
  std::vector<std::string> lines;
  uint64_t dropped = 0;
  {
    RecordQueue queue(64, written.writer());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&queue, t] {
        for (int i = 0; i < kPerThread; ++i) {
          post(queue, std::to_string(t) + " " + std::to_string(i));
          // Now and then a pause long enough for the writer to sleep.
          if (i % 500 == 499) std::this_thread::sleep_for(5ms);
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    dropped = queue.dropped();
  }
  // The destructor wrote out what was still queued.
  lines = written.lines();
  EXPECT_EQ(lines.size() + dropped, static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> last(kThreads, -1);
  for (const std::string& line : lines) {
    const int t = std::stoi(line);
    const int i = std::stoi(line.substr(line.find(' ') + 1));
    ASSERT_LT(last[static_cast<size_t>(t)], i) << line;
    last[static_cast<size_t>(t)] = i;
  }
}

// A record that comes when the writer has gone to sleep for good wakes it:
// none waits for the next one.
TEST(RecordQueueTest, ARecordAfterALongQuietIsWrittenAtOnce) {
  Written written;
  RecordQueue queue(16, written.writer());
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(post(queue, "after quiet " + std::to_string(i)));
    ASSERT_TRUE(written.waitFor(static_cast<size_t>(i + 1), 2000ms)) << i;
  }
  EXPECT_EQ(queue.dropped(), 0u);
}

// While the writer is stuck, a full ring refuses records instead of
// blocking, and counts them; a marker waits its turn behind what came first.
TEST(RecordQueueTest, AFullRingDropsAndCountsAndMarkersKeepTheirPlace) {
  Written written;
  RecordQueue queue(8, written.writer());
  written.hold(true);
  ASSERT_TRUE(post(queue, "first"));
  ASSERT_TRUE(queue.postMarker(1));
  // A slot comes back only once its record is written, stuck in it or not.
  int accepted = 0;
  for (int i = 0; i < 20; ++i) accepted += post(queue, "r" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(accepted, 6);
  EXPECT_EQ(queue.dropped(), 14u);
  written.hold(false);
  ASSERT_TRUE(written.waitFor(static_cast<size_t>(2 + accepted), 2000ms));
  const std::vector<std::string> lines = written.lines();
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], "marker 1");
  EXPECT_EQ(lines[2], "r0");
}

}  // namespace
}  // namespace log_writer
