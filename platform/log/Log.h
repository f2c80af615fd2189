#pragma once
// The logging library the module writes its diagnostic records through.
//
// Formats are printf style and GBK-encoded: %s, %d, %u and the rest of
// printf, plus %I64x, %I64d and %I64u for a 64-bit (int64_t) argument.
// The formatted text is converted to UTF-8; bytes that are not GBK, and
// control bytes, appear as \xNN. A text longer than 65536 bytes (before
// conversion) is cut there and ends with " [truncated]".
//
// Records are written asynchronously: the caller formats and converts, a
// background thread writes. A full queue drops the oldest records (counted by
// droppedRecords()) rather than blocking the caller. What is queued is
// written before the library unloads or the process exits; records written
// after that are dropped.
//
// Settings, read when the library loads:
//   ORTOLAN_LOG_LEVEL  debug | warning | error | off, in any case (default
//                      warning; any other value means the default, and says
//                      so in a record)
//   ORTOLAN_LOG_FILE   file to append to, its directories created as needed
//                      (default, and if it cannot be opened: standard error)
//
// One line per record, fields separated by one space:
//   2024-05-01 12:34:56.789 warning 0x40000000000000 2 4711 <text>
//   local date and time with milliseconds; level as debug, warning or error,
//   left-aligned in 7 columns; module in lower-case hex with 0x; category in
//   decimal; the writer's thread id (Linux tid) in decimal; the UTF-8 text.

#include <cstdint>
#include <string>

enum class LogLevel { Debug, Warning, Error, Off };

class Log {
 public:
  Log() = delete;

  static void writeDebug(int64_t module, uint32_t category, const char* format, ...);
  static void writeWarning(int64_t module, uint32_t category, const char* format, ...);
  static void writeError(int64_t module, uint32_t category, const char* format, ...);

  // The system's millisecond tick count as the timing records print it
  // (%d: a signed 32-bit count that wraps).
  static int32_t tick();

  // Not part of the module's interface: for tests, benchmarks and tools.

  // The lowest level that reaches the file or standard error; Off stops all.
  static void setLevel(LogLevel level);
  static LogLevel level();
  // Re-opens the sink after writing out what is queued: the file at path
  // (appended to), or standard error for an empty path. On failure the old
  // sink stays and false is returned.
  static bool setFile(const std::string& path);
  // Waits until every record queued before the call is written and the sink
  // flushed; false if that took longer than a few seconds or the log is shut
  // down.
  static bool flush();
  // Records lost to a full queue or a failing sink since the library loaded.
  static uint64_t droppedRecords();

  // For a library's unload notification when the whole process is ending
  // and its other threads are gone already, the writer's among them: the
  // log is then left as it is at the end instead of being shut down, which
  // would wait for that thread, or for a lock a vanished thread held.
  static void abandonAtProcessEnd();
};
