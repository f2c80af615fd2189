/*
 * Passes a channel's calls on to the program entity it owns, and stands in for that entity when it
 * could not be allocated.
 */
#include "agent/CVirtualSNEntity.h"

#include <new>

#include "agent/CProgramEntityCtrl.h"
#include "os/SystemInfo.h"

namespace Pelvane {
namespace Ortolan {

// The nothrow form turns only a failed allocation of the entity into null; an exception from its
// constructor still propagates.
CVirtualSNEntity::CVirtualSNEntity(const std::string& localIp, const ProgramId& program, uint32_t regionId,
                                   const std::string& payloadUrl, IChannelDataArrived* channel)
    : mEntity(new (std::nothrow) CProgramEntityCtrl(localIp, program, regionId, payloadUrl, channel)) {}

// Defaulted here because deleting the entity needs its complete type, which the header only
// forward-declares.
CVirtualSNEntity::~CVirtualSNEntity() = default;

bool CVirtualSNEntity::start() { return mEntity != nullptr && mEntity->start(); }

IVirtualSNEntity::StartFailure CVirtualSNEntity::lastStartFailure() const {
  if (mEntity == nullptr) return StartFailure{"CProgramEntityCtrl创建失败", os::outOfMemoryError()};
  return StartFailure{mEntity->startFailure(), mEntity->startError()};
}

void CVirtualSNEntity::stop() {
  if (mEntity != nullptr) {
    mEntity->stop();
  }
}

}  // namespace Ortolan
}  // namespace Pelvane
