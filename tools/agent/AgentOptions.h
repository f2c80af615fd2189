#pragma once
// The agent's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {
namespace agent {

enum class Rate { kRealtime, kMax };

struct ProgramSpec {
  std::string pid;          // lower-cased, 1 to 4 bytes
  uint32_t cid = 0;
  std::string displayName;  // as the plug-in derives it, e.g. "abcd1234"
  std::string input;        // media file; empty for the synthetic source
};

struct AgentOptions {
  std::vector<ProgramSpec> programs;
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
};

// Fills *options from argv. Nothing when the agent should run; else the exit
// status, its text written: 0 after --help or --version, 2 on a refusal.
std::optional<int> parseAgentOptions(int argc, char** argv, AgentOptions* options);

}  // namespace agent
}  // namespace tools
