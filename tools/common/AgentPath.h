#pragma once
// Where the plug-in looks for a program's agent, by the plug-in's own naming
// rule (agent/AgentNames.h, built into the tools that do not link the
// plug-in's core as the ortolan_agent_names library).

#include <cstdint>
#include <cstring>
#include <string>

#include "agent/AgentNames.h"
#include "common/ProgramName.h"

namespace tools {

inline std::string agentDisplayName(const ProgramName& program) {
  uint8_t pid[4] = {};
  std::memcpy(pid, program.pid.data(), program.pid.size() < 4 ? program.pid.size() : 4);
  return Pelvane::Ortolan::AgentDisplayName(pid, program.cid);
}

inline std::string agentPipePath(const std::string& directory, const ProgramName& program) {
  return Pelvane::Ortolan::AgentPipePath(directory, Pelvane::Ortolan::AgentPipeName(agentDisplayName(program)));
}

}  // namespace tools
