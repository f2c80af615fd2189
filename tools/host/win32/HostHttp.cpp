// The Windows host has no HTTP endpoints: its build has neither the HTTP
// library nor libavformat. The command line refuses --http there.
#include "host/HostHttp.h"

namespace tools {

class HostHttp::Server {};

HostHttp::HostHttp(HostStatus& status) : mStatus(status) {}
HostHttp::~HostHttp() = default;

bool HostHttp::start(const ListenAddress&, const std::string&, std::string*, std::string* error) {
  *error = "--http is not built into the Windows host";
  return false;
}

void HostHttp::stop() {}

}  // namespace tools
