/*
 * Drops records below an atomic level and writes the rest whole to standard error, one at a time
 * under a mutex. Whether standard error is a journal is settled once; it decides if a line opens
 * with a priority or with the local time. libav's messages join through a callback that hands them
 * to logRecord. captureLibavLog reads the level when called, so it belongs after setLogLevel.
 */
#include "AgentLog.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "os/LogFile.h"
#include "platform/common/Mutex.h"

#ifndef _WIN32
extern "C" {
#include <libavutil/log.h>
}
#endif

namespace tools {
namespace agent {
namespace {

std::atomic<int> gLevel{static_cast<int>(LogLevel::kInfo)};
Mutex<std::mutex> gMutex;  // guards standard error

// The journal stamps each line itself and reads its priority from a
// "<N>" prefix.
const char* journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "<7>";
    case LogLevel::kInfo: return "<6>";
    case LogLevel::kWarning: return "<4>";
    case LogLevel::kError: return "<3>";
  }
  return "";
}

const char* name(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarning: return "warning";
    case LogLevel::kError: return "error";
  }
  return "?";
}

#ifndef _WIN32
void libavLine(void* context, int level, const char* format, va_list args) {
  // libav's numbers rise with verbosity, the reverse of LogLevel, and it leaves the filtering to a
  // callback that replaces its own.
  if (level > AV_LOG_VERBOSE || gLevel.load() > static_cast<int>(LogLevel::kDebug)) return;
  char line[1024];
  // Set anew for each call, so each message is formatted with its context's name in front; text
  // past 1023 bytes is cut.
  int prefix = 1;
  av_log_format_line2(context, level, format, args, line, sizeof line, &prefix);
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A message of nothing but line ends is empty by now and leaves no record.
  if (!text.empty()) logRecord(LogLevel::kDebug, "libav: " + text);
}
#endif

}  // namespace

void setLogLevel(LogLevel level) { gLevel = static_cast<int>(level); }

bool parseLogLevel(const std::string& text, LogLevel* level) {
  for (LogLevel candidate : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarning, LogLevel::kError}) {
    if (text == name(candidate)) {
      *level = candidate;
      return true;
    }
  }
  return false;
}

void logRecord(LogLevel level, const std::string& text) {
  if (static_cast<int>(level) < gLevel.load()) return;
  // Asked once, by the first record that passes the level; threads arriving together wait for that
  // answer.
  static const bool journal = os::standardErrorIsJournal();
  if (journal) {
    MutexLock hold(gMutex);
    std::fprintf(stderr, "%sortolan-agent: %s: %s\n", journalPriority(level), name(level), text.c_str());
    std::fflush(stderr);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  MutexLock hold(gMutex);
  std::fprintf(stderr, "%s ortolan-agent: %s: %s\n", stamp, name(level), text.c_str());
  std::fflush(stderr);
}

void captureLibavLog() {
#ifndef _WIN32
  // Formatting every message costs; only a debug log wants them.
  av_log_set_level(gLevel.load() <= static_cast<int>(LogLevel::kDebug) ? AV_LOG_VERBOSE : AV_LOG_QUIET);
  av_log_set_callback(libavLine);
#endif
}

}  // namespace agent
}  // namespace tools
