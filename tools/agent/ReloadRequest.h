#pragma once
// The way an operator has the running agent read its config file again:
// SIGHUP on POSIX; on Windows, which has no such signal, the agent's named
// event ortolan-agent-reload-PID in the session's namespace, made by the
// agent and settable by its own account.

#include <cstdint>
#include <string>

namespace tools {
namespace agent {

// Asks the agent of process pid; false with the reason in *error when no
// such agent can be told.
bool requestReload(uint32_t pid, std::string* error);

}  // namespace agent
}  // namespace tools
