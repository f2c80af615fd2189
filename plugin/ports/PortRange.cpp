#include "plugin/ports/PortRange.h"

namespace Pelvane {
namespace Ortolan {

PortRange::PortRange(const std::string& blockName) : PortRange(blockName, PortProbe()) {}

uint16_t PortRange::GetFreeUDPPort() {
  if (!IsAvailable()) return kNoFreePort;
  for (uint32_t i = 0; i < kMaxCandidates; ++i) {
    const uint16_t candidate = NextCandidate();
    if (mProbe(candidate)) return candidate;
  }
  return kNoFreePort;
}

}  // namespace Ortolan
}  // namespace Pelvane
