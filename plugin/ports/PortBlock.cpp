/*
 * Repairs the values in dependency order: the end is checked against the corrected first port, and
 * the next port against both.
 */
#include "plugin/ports/PortBlock.h"

namespace Pelvane {
namespace Ortolan {

void ClampPortValues(uint16_t* firstPort, uint16_t* endPort, uint16_t* nextPort) {
  if (*firstPort < PortBlock::kInitialFirstPort || !(*firstPort < PortBlock::kInitialEndPort)) {
    *firstPort = PortBlock::kInitialFirstPort;
  }
  // For example, first 15000 with end 15000 gives end 20000.
  if (!(*firstPort < *endPort) || *endPort > PortBlock::kInitialEndPort) *endPort = PortBlock::kInitialEndPort;
  if (*nextPort < *firstPort || !(*nextPort < *endPort)) *nextPort = *firstPort;
}

}  // namespace Ortolan
}  // namespace Pelvane
