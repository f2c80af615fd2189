/*
 * Joins directory and encoded name with a slash for pipes and presences alike; no character counts
 * as a namespace separator here.
 */
#include "agent/AgentNames.h"

namespace Pelvane {
namespace Ortolan {

bool IsObjectNamespaceSeparator(char) { return false; }

std::string AgentPipePath(const std::string& directory, const std::string& pipeName) {
  return directory + "/" + EncodeObjectName(pipeName);
}

std::string AgentPresencePath(const std::string& directory, const std::string& eventName) {
  return directory + "/" + EncodeObjectName(eventName);
}

}  // namespace Ortolan
}  // namespace Pelvane
