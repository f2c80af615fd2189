#pragma once
// The log's process-wide state: settings, the capture list and the spdlog
// writer. There is one instance, built before and destroyed after every other
// static object of the module; every entry point below is harmless before it
// exists and after it is gone.

#include "platform/common/Mutex.h"
#include "platform/log/GbkToUtf8.h"
#include "platform/log/LineSink.h"
#include "platform/log/Log.h"
#include "platform/log/LogCapture.h"
#include "platform/log/RecordQueue.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace log_writer {

// The lowest level, as an int, that gets past Log's first check: the
// configured level, Debug while a capture is installed, Off when the state
// does not exist. Constant-initialised, so valid at any time.
// (The attribute differs by system, so it cannot sit behind os/.)
#ifdef _WIN32
extern std::atomic<int> gThreshold;  // a DLL exports nothing unmarked
#else
extern std::atomic<int> gThreshold __attribute__((visibility("hidden")));
#endif

class LogState {
 public:
  LogState();
  ~LogState();
  LogState(const LogState&) = delete;
  LogState& operator=(const LogState&) = delete;

  static void write(LogLevel level, int64_t module, uint32_t category, const char* format, va_list args);
  static void setLevel(LogLevel level);
  static LogLevel level();
  static bool setFile(const std::string& path);
  static bool flush();
  static void abandonAtProcessEnd();
  static uint64_t droppedRecords();
  // False when the log is not (or no longer) there to deliver to it.
  static bool addCapture(const LogCapture* capture);
  static void removeCapture(const LogCapture* capture);

 private:
  class Guard;

  void writeRecord(LogLevel level, int64_t module, uint32_t category, const char* format, va_list args);
  // With captures installed (tests): formatted on the caller's stack, given
  // to the captures, then queued. A function of its own, so that the buffers
  // it needs do not deepen every other record's stack.
  __attribute__((noinline)) void writeCaptured(LogLevel level, int64_t module, uint32_t category, const char* format, va_list args,
                              RecordQueue::Clock::time_point now, bool toSink);
  // On the writer thread: one queued record to the sink.
  void writeOut(const RecordQueue::Slot& slot);
  void deliver(const LogRecord& record);
  void updateThreshold() REQUIRES(mMutex);
  bool flushQueue();
  uint64_t dropped() const;

  GbkToUtf8 mConverter;

  SharedMutex<std::shared_mutex> mMutex;
  std::atomic<int> mLevel{static_cast<int>(LogLevel::Warning)};  // written under mMutex
  std::vector<const LogCapture*> mCaptures GUARDED_BY(mMutex);
  std::atomic<bool> mCapturing{false};                            // written under mMutex

  // The writer; constant after construction, null if it could not start.
  std::shared_ptr<LineSink> mSink;
  std::shared_ptr<RecordQueue> mQueue;
  std::atomic<uint64_t> mFailures{0};

  Mutex<std::mutex> mFlushMutex;
  uint32_t mLastTicket GUARDED_BY(mFlushMutex) = 0;
};

}  // namespace log_writer
