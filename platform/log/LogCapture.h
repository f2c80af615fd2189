#pragma once
// Test seam: while a LogCapture lives, every record written, whatever the
// configured level, is handed to its receiver synchronously on the writing
// thread. Records still reach the configured sink as usual.
//
// The receiver may be called from many threads at once and must not write
// records itself. Once the destructor has returned it is not called again.

#include "platform/log/Log.h"

#include <cstdint>
#include <functional>
#include <string>

namespace log_writer {
class LogState;
}

struct LogRecord {
  LogLevel level;
  int64_t module;
  uint32_t category;
  std::string format;  // the format as passed, GBK bytes
  std::string text;    // formatted, UTF-8
};

class LogCapture {
 public:
  using Receiver = std::function<void(const LogRecord&)>;

  explicit LogCapture(Receiver receiver);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  friend class log_writer::LogState;

  const Receiver mReceiver;  // constant after construction
  bool mInstalled = false;   // constant after construction
};
