#include "agent/AgentNames.h"

namespace Pelvane {
namespace Ortolan {

bool IsObjectNamespaceSeparator(char c) { return c == '\\'; }

std::string AgentPipePath(const std::string& directory, const std::string& pipeName) {
  return directory + "\\" + EncodeObjectName(pipeName);
}

// The presence is a named event of the session's own namespace.
std::string AgentPresencePath(const std::string& /*directory*/, const std::string& eventName) {
  return EncodeObjectName(eventName);
}

}  // namespace Ortolan
}  // namespace Pelvane
