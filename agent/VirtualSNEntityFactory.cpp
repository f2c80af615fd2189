#include "agent/VirtualSNEntityFactory.h"

#include "agent/CVirtualSNEntity.h"

#include <mutex>
#include <new>

namespace Pelvane {
namespace Ortolan {

namespace {

std::mutex gFactoryLock;
VirtualSNEntityFactory gFactory;  // guarded by gFactoryLock

}  // namespace

void SetVirtualSNEntityFactory(VirtualSNEntityFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryLock);
  gFactory = std::move(factory);
}

IVirtualSNEntity* createVirtualSNEntity(const std::string& localIp, const ProgramId& program,
                                        uint32_t regionId, const std::string& payloadUrl,
                                        IChannelDataArrived* sink) {
  VirtualSNEntityFactory factory;
  {
    std::lock_guard<std::mutex> lock(gFactoryLock);
    factory = gFactory;
  }
  if (factory) return factory(localIp, program, regionId, payloadUrl, sink);
  return new (std::nothrow) CVirtualSNEntity(localIp, program, regionId, payloadUrl, sink);
}

}  // namespace Ortolan
}  // namespace Pelvane
