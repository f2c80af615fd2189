#pragma once
// The name of an agent's reload event, for the agent that makes it and the
// --reload that sets it.

#include <cstdint>
#include <string>

namespace tools {
namespace agent {

inline std::string reloadEventName(uint32_t pid) { return "ortolan-agent-reload-" + std::to_string(pid); }

}  // namespace agent
}  // namespace tools
