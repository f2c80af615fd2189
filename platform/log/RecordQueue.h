#pragma once
// The log's queue between the threads that write records and its one writer
// thread. A caller formats its record straight into a slot of a fixed ring
// (no lock, nothing large on its own stack, no allocation once the slot has
// held a record that long) and wakes the writer only when it has gone to
// sleep for good; a writer that has just drained the ring dozes a moment
// first and then looks again, so under a steady flow callers never wake it.
// A full ring drops the new record and counts it: a caller never waits.

#include "platform/log/Log.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/common/Mutex.h"

namespace log_writer {

class RecordQueue {
 public:
  using Clock = std::chrono::system_clock;

  // One record as the caller left it. A marker carries no line: the writer
  // reaches it once everything posted before it has been written.
  struct Slot {
    std::atomic<size_t> sequence{0};
    LogLevel level = LogLevel::Off;
    Clock::time_point time;
    bool marker = false;
    uint32_t ticket = 0;
    // The text as printf made it, and the line written: kept, with whatever
    // room they grew to, for the next record of this slot.
    fmt::basic_memory_buffer<char, 256> text;
    fmt::basic_memory_buffer<char, 512> line;
    size_t position = 0;  // the caller's, between reserve and publish
  };

  // Runs on the writer thread for every record, in the order posted.
  using Write = std::function<void(const Slot&)>;

  RecordQueue(size_t capacity, Write write);
  // Writes what is queued and joins the writer.
  ~RecordQueue();
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // A slot for one record, or null when the ring is full (counted as
  // dropped). Fill it, then hand it to publish.
  Slot* reserve();
  void publish(Slot* slot);
  // Queues a marker; false when the ring is full.
  bool postMarker(uint32_t ticket);
  // Wakes the writer whatever it is doing.
  void wake();

  bool empty() const;
  uint64_t dropped() const { return mDropped.load(std::memory_order_relaxed); }

 private:
  enum State : int { kAwake, kDozing, kAsleep };
  static constexpr auto kDoze = std::chrono::milliseconds(2);

  void run();
  // Writes the record at the head, if one is there.
  bool takeOne();
  bool ready(size_t position) const;

  const size_t mMask;  // constant: capacity - 1, capacity a power of two
  const std::unique_ptr<Slot[]> mSlots;
  const Write mWrite;  // constant after construction
  alignas(64) std::atomic<size_t> mTail{0};  // next slot a caller reserves
  alignas(64) std::atomic<size_t> mHead{0};  // next slot the writer takes; written by it only
  std::atomic<int> mState{kAwake};
  std::atomic<uint64_t> mDropped{0};

  Mutex<std::mutex> mWakeLock;
  std::condition_variable mWakeUp;  // used with mWakeLock
  bool mWakeRequested GUARDED_BY(mWakeLock) = false;
  bool mStopping GUARDED_BY(mWakeLock) = false;
  std::thread mThread;              // started by the constructor, joined by the destructor
};

}  // namespace log_writer
