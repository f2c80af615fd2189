/*
 * Thin entry points over LogState. The three write calls first compare their level with
 * gThreshold, so a filtered record costs one atomic load and no formatting. Setting the level or
 * installing a capture moves that threshold.
 */
#include "platform/log/Log.h"

#include "platform/log/LogState.h"

#include <cstdarg>

#include "os/SystemInfo.h"

namespace {

using log_writer::LogState;

// The whole cost of a record below the threshold.
inline bool filteredOut(LogLevel level) {
  // Off is 3, above Error's 2, so it stops all three levels. A stale value does little harm:
  // writeRecord checks the level again.
  return static_cast<int>(level) < log_writer::gThreshold.load(std::memory_order_relaxed);
}

}  // namespace

// A count of 3000000000 comes out as -1294967296.
int32_t Log::tick() { return static_cast<int32_t>(os::tickCountMs()); }

void Log::writeDebug(int64_t module, uint32_t category, const char* format, ...) {
  if (filteredOut(LogLevel::Debug)) {
    return;
  }
  va_list args;
  va_start(args, format);
  LogState::write(LogLevel::Debug, module, category, format, args);
  va_end(args);
}

void Log::writeWarning(int64_t module, uint32_t category, const char* format, ...) {
  if (filteredOut(LogLevel::Warning)) {
    return;
  }
  va_list args;
  va_start(args, format);
  LogState::write(LogLevel::Warning, module, category, format, args);
  va_end(args);
}

void Log::writeError(int64_t module, uint32_t category, const char* format, ...) {
  if (filteredOut(LogLevel::Error)) {
    return;
  }
  va_list args;
  va_start(args, format);
  LogState::write(LogLevel::Error, module, category, format, args);
  va_end(args);
}

void Log::setLevel(LogLevel level) { LogState::setLevel(level); }

LogLevel Log::level() { return LogState::level(); }

bool Log::setFile(const std::string& path) { return LogState::setFile(path); }

bool Log::flush() { return LogState::flush(); }

// Only sets a flag that LogState's destructor reads, so it must run before static destruction.
void Log::abandonAtProcessEnd() { LogState::abandonAtProcessEnd(); }

uint64_t Log::droppedRecords() { return LogState::droppedRecords(); }
