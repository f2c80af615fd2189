/*
 * Pure arithmetic on the caller's three port values; it takes no lock itself.
 */
#include "plugin/ports/PortCounter.h"

namespace Pelvane {
namespace Ortolan {

void ClampPortValues(uint16_t* firstPort, uint16_t* endPort, uint16_t* nextPort) {
  if (*firstPort < kInitialFirstPort || !(*firstPort < kInitialEndPort)) {
    *firstPort = kInitialFirstPort;
  }
  // The first port is already repaired here, and the next port's check below needs both bounds
  // settled.
  if (!(*firstPort < *endPort) || *endPort > kInitialEndPort) *endPort = kInitialEndPort;
  if (*nextPort < *firstPort || !(*nextPort < *endPort)) *nextPort = *firstPort;
}

uint16_t TakePortCandidate(uint16_t* firstPort, uint16_t* endPort, uint16_t* nextPort) {
  ClampPortValues(firstPort, endPort, nextPort);
  const uint16_t candidate = *nextPort;
  // With bounds 10000 and 20000, candidate 19999 gives 20000, which wraps to 10000.
  const uint16_t next = static_cast<uint16_t>(candidate + 1);
  *nextPort = next < *endPort ? next : *firstPort;
  return candidate;
}

}  // namespace Ortolan
}  // namespace Pelvane
