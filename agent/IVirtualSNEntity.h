#pragma once

#include <cstdint>
#include <string>

#include "receiver/ProgramId.h"

namespace Pelvane {
namespace Ortolan {

class IChannelDataArrived;

// A channel's handle on its agent link. Owner's calling order: construct,
// start() until it succeeds, stop() once, destroy. A start() after a failed
// one starts only what is not running yet. After stop() returns the link
// makes no further call into its sink.
class IVirtualSNEntity {
 public:
  // Why the last start() failed: what could not be started (a GBK text such
  // as "connect线程启动失败") and the system's error code.
  struct StartFailure {
    const char* what;
    int32_t error;
  };

  virtual ~IVirtualSNEntity() {}
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual StartFailure lastStartFailure() const { return StartFailure{"IVirtualSNEntity启动失败", 0}; }
};

// Returns null when the entity cannot be allocated.
IVirtualSNEntity* createVirtualSNEntity(const std::string& localIp, const ProgramId& program,
                                        uint32_t regionId, const std::string& payloadUrl,
                                        IChannelDataArrived* sink);

}  // namespace Ortolan
}  // namespace Pelvane
