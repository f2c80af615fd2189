#include "plugin/ports/PortRange.h"

#include "os/ProcessMutex.h"
#include "platform/common/UdpPort.h"
#include "plugin/ports/PortBlock.h"

namespace Pelvane {
namespace Ortolan {

PortRange::PortRange(const std::string& blockName, PortProbe probe)
    : mProbe(probe ? std::move(probe) : PortProbe(&isUdpPortFree)),
      mBlock(nullptr),
      mAttachResult(mSharedBlock.open(blockName, sizeof(PortBlock), &InitPortBlock)) {
  if (mAttachResult >= 0) mBlock = static_cast<PortBlock*>(mSharedBlock.data());
}

PortRange::~PortRange() = default;

uint16_t PortRange::NextCandidate() {
  // The outcome of the wait is not examined: a holder that died is taken
  // over inside lock(), and the allocation goes on whatever happens. Only a
  // mutex actually held is released.
  const bool locked = mBlock->mutex.lock(os::ProcessMutex::kInfinite) == 0;
  // Any process of the account can write the block: never hand out a port
  // outside the range, and leave the block repaired for the others.
  uint16_t first = mBlock->gFirstPort;
  uint16_t end = mBlock->gEndPort;
  uint16_t next = mBlock->gNextPort;
  const uint16_t candidate = TakePortCandidate(&first, &end, &next);
  mBlock->gFirstPort = first;
  mBlock->gEndPort = end;
  mBlock->gNextPort = next;
  if (locked) mBlock->mutex.unlock();
  return candidate;
}

}  // namespace Ortolan
}  // namespace Pelvane
