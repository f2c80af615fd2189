/*
 * Creates agent links through a replaceable process-wide factory. One function stores the factory
 * and the other copies it out under the same lock, then calls the copy, or builds a
 * CVirtualSNEntity when it is empty.
 */
#include "agent/VirtualSNEntityFactory.h"

#include "agent/CVirtualSNEntity.h"

#include <mutex>
#include <new>

#include "platform/common/Mutex.h"

namespace Pelvane {
namespace Ortolan {

namespace {

Mutex<std::mutex> gFactoryLock;
VirtualSNEntityFactory gFactory GUARDED_BY(gFactoryLock);

}  // namespace

void SetVirtualSNEntityFactory(VirtualSNEntityFactory factory) {
  MutexLock lock(gFactoryLock);
  gFactory = std::move(factory);
}

IVirtualSNEntity* createVirtualSNEntity(const std::string& localIp, const ProgramId& program,
                                        uint32_t regionId, const std::string& payloadUrl,
                                        IChannelDataArrived* sink) {
  VirtualSNEntityFactory factory;
  {
    MutexLock lock(gFactoryLock);
    factory = gFactory;
  }
  // Runs outside the lock, so a factory may itself call SetVirtualSNEntityFactory without
  // deadlocking.
  if (factory) return factory(localIp, program, regionId, payloadUrl, sink);
  return new (std::nothrow) CVirtualSNEntity(localIp, program, regionId, payloadUrl, sink);
}

}  // namespace Ortolan
}  // namespace Pelvane
