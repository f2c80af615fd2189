#include "plugin/ports/PortRange.h"

#include "platform/LogIds.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

PortRange::PortRange(const std::string& blockName) : PortRange(blockName, PortProbe()) {}

uint16_t PortRange::GetFreeUDPPort() {
  if (!IsAvailable()) return kNoFreePort;
  for (uint32_t i = 0; i < kMaxCandidates; ++i) {
    uint16_t candidate = 0;
    if (!NextCandidate(&candidate)) {
      Log::writeError(kPluginLogModule, kPluginCategory, "%s 等待端口互斥量%s超过%u毫秒，本次不分配端口",
                      "GetFreeUDPPort", mName.c_str(), kLockWaitMs);
      return kNoFreePort;
    }
    if (mProbe(candidate)) return candidate;
  }
  return kNoFreePort;
}

}  // namespace Ortolan
}  // namespace Pelvane
