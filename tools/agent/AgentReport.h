#pragma once
// What the agent's HTTP endpoints write, from its programs' snapshots: the
// Prometheus text of /metrics, the JSON of /status, the status page at /,
// and the health rule of /healthz (every program's input up).
//
// Pure functions of their arguments: any thread.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ProgramStats.h"

namespace tools {
namespace agent {

using Snapshots = std::vector<ProgramStats::Snapshot>;

std::string agentMetrics(const Snapshots& programs, double uptimeS);
nlohmann::json agentStatus(const Snapshots& programs, double uptimeS);
// refreshS: how often the page reloads itself.
std::string agentPage(const Snapshots& programs, double uptimeS, int refreshS);
// The programs whose input is not up, by name; empty when all are.
std::vector<std::string> programsNotUp(const Snapshots& programs);

}  // namespace agent
}  // namespace tools
