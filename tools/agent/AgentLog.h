#pragma once
// The agent's own records, on standard error: one line each, the local
// time, "ortolan-agent: ", the level and the text (to the journal: its
// priority prefix instead of the time). libav's messages come here at debug level, so that a
// decoder that warns on every packet does not flood the output.

#include <string>

namespace tools {
namespace agent {

enum class LogLevel { kDebug, kInfo, kWarning, kError };

// Thread-safe: the level is atomic, lines are written whole under a lock.
void setLogLevel(LogLevel level);
// False when text names no level (debug, info, warning, error).
bool parseLogLevel(const std::string& text, LogLevel* level);
void logRecord(LogLevel level, const std::string& text);
// Routes libav's messages into logRecord at debug level.
void captureLibavLog();

}  // namespace agent
}  // namespace tools
