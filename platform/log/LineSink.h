#pragma once
// The spdlog sink behind the log: runs on the writer thread, forwards each
// line to the current target (a file or standard error), flushes the target
// whenever the queue has drained, and answers flush markers so that a caller
// can wait until everything queued before its marker is written.

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/common/Mutex.h"

namespace log_writer {

class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Tells whether the writer's queue is empty.
  using QueueEmpty = std::function<bool()>;

  explicit LineSink(std::unique_ptr<spdlog::sinks::sink> target);

  // Replaces the target; lines already handed to the old one are flushed.
  void setTarget(std::unique_ptr<spdlog::sinks::sink> target);
  void setQueueEmpty(QueueEmpty queueEmpty);

  // The source location that makes a message a flush marker.
  static spdlog::source_loc marker(uint32_t ticket);
  // Waits until the marker of `ticket` (or a later one) has been reached.
  bool waitForMarker(uint32_t ticket, std::chrono::milliseconds timeout);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  // base_sink's mutex_ guards mTarget and mQueueEmpty.
  std::unique_ptr<spdlog::sinks::sink> mTarget;
  QueueEmpty mQueueEmpty;

  Mutex<std::mutex> mMarkerMutex;
  std::condition_variable mMarkerReached;
  uint32_t mLastMarker GUARDED_BY(mMarkerMutex) = 0;
};

}  // namespace log_writer
