#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "agent/IVirtualSNEntity.h"

namespace Pelvane {
namespace Ortolan {

using VirtualSNEntityFactory = std::function<IVirtualSNEntity*(
    const std::string& localIp, const ProgramId& program, uint32_t regionId,
    const std::string& payloadUrl, IChannelDataArrived* sink)>;

// Replaces what createVirtualSNEntity builds, so tests can stand in for the
// agent and feed channels directly; an empty factory restores the default.
void SetVirtualSNEntityFactory(VirtualSNEntityFactory factory);

}  // namespace Ortolan
}  // namespace Pelvane
