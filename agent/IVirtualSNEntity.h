#pragma once

#include <cstdint>
#include <string>

#include "receiver/ProgramId.h"

namespace Pelvane {
namespace Ortolan {

class IChannelDataArrived;

// A channel's handle on its agent link. Owner's calling order: construct,
// start() once, stop() once, destroy. After stop() returns the link makes no
// further call into its sink.
class IVirtualSNEntity {
 public:
  virtual ~IVirtualSNEntity() {}
  virtual bool start() = 0;
  virtual void stop() = 0;
};

// Returns null when the entity cannot be allocated.
IVirtualSNEntity* createVirtualSNEntity(const std::string& localIp, const ProgramId& program,
                                        uint32_t regionId, const std::string& payloadUrl,
                                        IChannelDataArrived* sink);

}  // namespace Ortolan
}  // namespace Pelvane
