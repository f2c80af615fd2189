#pragma once
// Records every log record written while it lives, whatever the configured
// level, for tests that assert exact records. Formats are compared as the
// GBK bytes the code passes, so a test names a record by the same narrow
// literal the code under test uses.

#include "platform/log/LogCapture.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class LogRecorder {
 public:
  using Predicate = std::function<bool(const LogRecord&)>;

  LogRecorder() : mCapture([this](const LogRecord& record) { add(record); }) {}
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecords;
  }

  std::vector<LogRecord> matching(const Predicate& predicate) const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<LogRecord> found;
    for (const LogRecord& record : mRecords) {
      if (predicate(record)) {
        found.push_back(record);
      }
    }
    return found;
  }

  std::vector<LogRecord> withFormat(std::string_view format) const { return matching(hasFormat(format)); }

  size_t count(std::string_view format) const { return withFormat(format).size(); }

  // The first record with this format, if one has been written.
  std::optional<LogRecord> find(std::string_view format) const {
    std::vector<LogRecord> found = withFormat(format);
    if (found.empty()) {
      return std::nullopt;
    }
    return found.front();
  }

  // Waits up to timeout for a record that satisfies predicate; the first one.
  std::optional<LogRecord> waitFor(const Predicate& predicate, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    std::optional<LogRecord> found;
    mArrived.wait_for(lock, timeout, [&] {
      for (const LogRecord& record : mRecords) {
        if (predicate(record)) {
          found = record;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::optional<LogRecord> waitFor(std::string_view format, std::chrono::milliseconds timeout) const {
    return waitFor(hasFormat(format), timeout);
  }

  // Waits up to timeout until at least n records have this format.
  bool waitForCount(std::string_view format, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const LogRecord& record : mRecords) {
        seen += record.format == format ? 1 : 0;
      }
      return seen >= n;
    });
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.clear();
  }

  // Room for n records, so that up to n a record never reallocates the store
  // on whichever thread happens to write it (tests counting allocations on
  // one thread need them not to vary with the other threads' records).
  void reserve(size_t n) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecords.reserve(n);
  }

 private:
  static Predicate hasFormat(std::string_view format) {
    return [wanted = std::string(format)](const LogRecord& record) { return record.format == wanted; };
  }

  void add(const LogRecord& record) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRecords.push_back(record);
    }
    mArrived.notify_all();
  }

  mutable std::mutex mMutex;
  mutable std::condition_variable mArrived;
  std::vector<LogRecord> mRecords;  // guarded by mMutex
  // Last: installed once the members above exist, removed before they go.
  LogCapture mCapture;
};
