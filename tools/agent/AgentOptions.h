#pragma once
// The agent's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/HttpAccess.h"

namespace tools {
namespace agent {

enum class Rate { kRealtime, kMax };

struct ProgramSpec {
  std::string pid;          // lower-cased, 1 to 4 bytes
  uint32_t cid = 0;
  std::string displayName;  // as the plug-in derives it, e.g. "abcd1234"
  std::string input;        // URL or media file; empty for the synthetic source
  std::vector<std::string> backups;  // tried in order when the input fails
  std::optional<int> tsProgram;      // the program number inside a TS
  bool loop = false;                 // files: again from the start at the end
  double timeoutSeconds = 5;         // without data: the input is lost

  bool operator==(const ProgramSpec& other) const {
    return displayName == other.displayName && input == other.input && backups == other.backups &&
           tsProgram == other.tsProgram && loop == other.loop && timeoutSeconds == other.timeoutSeconds;
  }
  bool operator!=(const ProgramSpec& other) const { return !(*this == other); }
};

struct AgentOptions {
  std::vector<ProgramSpec> programs;  // from --program, or the config file
  std::string configPath;             // empty: no --config
  uint32_t fps = 25;
  uint32_t gop = 25;
  uint64_t bitrate = 2000000;
  uint32_t audioFps = 50;
  Rate rate = Rate::kRealtime;
  bool stamp = false;
  std::optional<uint64_t> closeAfter;    // messages per connection, profile included
  std::optional<uint64_t> closeMidBody;  // 1-based message number
  std::optional<uint64_t> stallMidBody;  // 1-based message number
  std::vector<uint8_t> badEnvelope;      // empty: no such fault
  std::optional<uint64_t> faultyConnections;  // none: the faults hit every connection
  std::optional<double> durationSeconds;
  std::string logLevel = "info";
  std::string http;  // ADDR:PORT; empty: no endpoints
  std::string httpToken;
  ListenAddress httpAddress;
};

// Reads "PID-CID" into program's pid, cid and displayName; false when the
// text is not such a name.
bool parseProgramName(const std::string& text, ProgramSpec* program);

// Fills *options from argv. Nothing when the agent should run; else the exit
// status, its text written: 0 after --help or --version, 2 on a refusal.
std::optional<int> parseAgentOptions(int argc, char** argv, AgentOptions* options);

}  // namespace agent
}  // namespace tools
