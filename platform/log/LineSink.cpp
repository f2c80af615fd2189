/*
 * Lines and flush markers come through the same sink_it_ call, so a marker is handled after the
 * lines logged ahead of it. Reaching one flushes the target, stores its ticket and wakes
 * waitForMarker. The ticket has its own mutex, so waiters do not hold up writing.
 */
#include "platform/log/LineSink.h"

namespace log_writer {

namespace {

// Its address tags flush markers; the text is never printed.
const char kMarkerFile[] = "flush-marker";

// Ticket order that survives the 32-bit wrap.
bool reached(uint32_t last, uint32_t ticket) { return static_cast<int32_t>(last - ticket) >= 0; }

}  // namespace

LineSink::LineSink(std::unique_ptr<spdlog::sinks::sink> target) : mTarget(std::move(target)) {}

void LineSink::setTarget(std::unique_ptr<spdlog::sinks::sink> target) {
  // Outlives the lock, so flushing and destroying the old target does not block the writer.
  std::unique_ptr<spdlog::sinks::sink> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(mTarget);
    mTarget = std::move(target);
  }
  if (old) {
    old->flush();
  }
}

void LineSink::setQueueEmpty(QueueEmpty queueEmpty) {
  std::lock_guard<std::mutex> lock(mutex_);
  mQueueEmpty = std::move(queueEmpty);
}

spdlog::source_loc LineSink::marker(uint32_t ticket) {
  return spdlog::source_loc{kMarkerFile, static_cast<int>(ticket), nullptr};
}

bool LineSink::waitForMarker(uint32_t ticket, std::chrono::milliseconds timeout) {
  UniqueMutexLock lock(mMarkerMutex);
  // The predicate also catches a marker reached before the wait began. Across the wrap, last 1 and
  // ticket 0xffffffff differ by 2, so it counts as reached.
  return mMarkerReached.wait_for(lock.native(), timeout, [&]() REQUIRES(mMarkerMutex) { return reached(mLastMarker, ticket); });
}

void LineSink::sink_it_(const spdlog::details::log_msg& msg) {
  // Compares addresses, so a record's own file name cannot pass for a marker.
  if (msg.source.filename == kMarkerFile) {
    if (mTarget) {
      mTarget->flush();
    }
    {
      MutexLock lock(mMarkerMutex);
      mLastMarker = static_cast<uint32_t>(msg.source.line);
    }
    mMarkerReached.notify_all();
    return;
  }
  if (!mTarget) {
    return;
  }
  mTarget->log(msg);
  // Batches under load, line by line when quiet.
  if (!mQueueEmpty || mQueueEmpty()) {
    mTarget->flush();
  }
}

void LineSink::flush_() {
  if (mTarget) {
    mTarget->flush();
  }
}

}  // namespace log_writer
