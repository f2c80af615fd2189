#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/IVirtualSNEntity.h"
#include "receiver/ProgramId.h"

namespace Pelvane {
namespace Ortolan {

class CProgramEntityCtrl;
class IChannelDataArrived;

// The agent link a channel gets from createVirtualSNEntity: a thin owner of
// the program entity that does the work.
//
// Constant after construction: mEntity (null when it could not be
// allocated; then start() fails and stop() does nothing).
class CVirtualSNEntity : public IVirtualSNEntity {
 public:
  CVirtualSNEntity(const std::string& localIp, const ProgramId& program, uint32_t regionId,
                   const std::string& payloadUrl, IChannelDataArrived* channel);
  ~CVirtualSNEntity() override;

  CVirtualSNEntity(const CVirtualSNEntity&) = delete;
  CVirtualSNEntity& operator=(const CVirtualSNEntity&) = delete;

  bool start() override;
  void stop() override;
  StartFailure lastStartFailure() const override;

 private:
  std::unique_ptr<CProgramEntityCtrl> mEntity;
};

}  // namespace Ortolan
}  // namespace Pelvane
