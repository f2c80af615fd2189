// The Windows agent has no HTTP endpoints: its build has no HTTP library.
// The command line refuses --http there.
#include "AgentHttp.h"

namespace tools {
namespace agent {

class AgentHttp::Server {};

AgentHttp::AgentHttp(int64_t startNs) : mStartNs(startNs) {}
AgentHttp::~AgentHttp() = default;

bool AgentHttp::start(const ListenAddress&, const std::string&, std::string*, std::string* error) {
  *error = "--http is not built into the Windows agent";
  return false;
}

void AgentHttp::setPrograms(std::vector<std::shared_ptr<ProgramStats>> programs) {
  MutexLock hold(mLock);
  mPrograms = std::move(programs);
}

void AgentHttp::stop() {}

}  // namespace agent
}  // namespace tools
