#include "plugin/ports/PortRange.h"

#include "os/ProcessMutex.h"
#include "platform/LogIds.h"
#include "platform/common/UdpPort.h"
#include "platform/log/Log.h"
#include "plugin/ports/PortBlock.h"

namespace Pelvane {
namespace Ortolan {

PortRange::PortRange(const std::string& blockName, PortProbe probe)
    : mProbe(probe ? std::move(probe) : PortProbe(&isUdpPortFree)),
      mName(blockName),
      mBlock(nullptr),
      mAttachResult(-1) {}

PortRange::~PortRange() = default;

// The first test reads mAttachResult unlocked: it is constant once mBlock is set.
int32_t PortRange::GetAttachResult() NO_THREAD_SAFETY_ANALYSIS {
  if (mBlock.load(std::memory_order_acquire) != nullptr) return mAttachResult;
  MutexLock hold(mAttachLock);
  if (mBlock.load(std::memory_order_relaxed) != nullptr) return mAttachResult;
  const int32_t result = mSharedBlock.open(mName, sizeof(PortBlock), &InitPortBlock);
  if (result < 0) {
    Log::writeError(kPluginLogModule, kPluginCategory, "%s 端口共享块%s打不开（%u毫秒内未得到或被拒绝），本次不分配端口",
                    "GetFreeUDPPort", mName.c_str(), os::NamedSharedBlock::kGuardWaitMs);
    return -1;
  }
  mAttachResult = result;
  mBlock.store(static_cast<PortBlock*>(mSharedBlock.data()), std::memory_order_release);
  return result;
}

bool PortRange::NextCandidate(uint16_t* candidate) {
  PortBlock* block = mBlock.load(std::memory_order_acquire);
  // A holder that died is taken over inside lock(); on any failure but the
  // time-out the allocation goes on, and only a mutex actually held is
  // released.
  const int32_t waited = block->mutex.lock(kLockWaitMs);
  if (waited == -1) return false;
  // Any process of the account can write the block: never hand out a port
  // outside the range, and leave the block repaired for the others.
  *candidate = TakePortCandidate(&block->gFirstPort, &block->gEndPort, &block->gNextPort);
  if (waited == 0) block->mutex.unlock();
  return true;
}

}  // namespace Ortolan
}  // namespace Pelvane
