#include "plugin/ports/PortRange.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "os/posix/NamedSharedBlock.h"
#include "os/posix/ProcessMutex.h"
#include "platform/LogIds.h"
#include "platform/common/Mutex.h"
#include "platform/log/Log.h"
#include "plugin/ports/posix/PortBlock.h"
#include "plugin/ports/PortStore.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// The values and their mutex in one named shared block (see PortBlock.h).
// The attach runs under mAttachLock, which publishes mBlock.
class SharedBlockStore : public PortRange::Store {
 public:
  // The first test reads mAttachResult unlocked: it is constant once mBlock is set.
  int32_t Attach(const std::string& name) override NO_THREAD_SAFETY_ANALYSIS {
    if (mBlock.load(std::memory_order_acquire) != nullptr) return mAttachResult;
    MutexLock hold(mAttachLock);
    if (mBlock.load(std::memory_order_relaxed) != nullptr) return mAttachResult;
    const int32_t result = mSharedBlock.open(name, sizeof(PortBlock), &InitPortBlock);
    if (result < 0) {
      Log::writeError(kPluginLogModule, kPluginCategory,
                      "%s 端口共享块%s打不开（%u毫秒内未得到或被拒绝），本次不分配端口", "GetFreeUDPPort",
                      name.c_str(), os::NamedSharedBlock::kGuardWaitMs);
      return -1;
    }
    mAttachResult = result;
    mBlock.store(static_cast<PortBlock*>(mSharedBlock.data()), std::memory_order_release);
    return result;
  }

  bool NextCandidate(uint32_t waitMs, uint16_t* candidate) override {
    PortBlock* block = mBlock.load(std::memory_order_acquire);
    // A holder that died is taken over inside lock(); on any failure but the
    // time-out the allocation goes on, and only a mutex actually held is
    // released.
    const int32_t waited = block->mutex.lock(waitMs);
    if (waited == -1) return false;
    // Any process of the account can write the block: never hand out a port
    // outside the range, and leave the block repaired for the others.
    *candidate = TakePortCandidate(&block->gFirstPort, &block->gEndPort, &block->gNextPort);
    if (waited == 0) block->mutex.unlock();
    return true;
  }

 private:
  Mutex<std::mutex> mAttachLock;
  os::NamedSharedBlock mSharedBlock GUARDED_BY(mAttachLock);  // detached with the store
  std::atomic<PortBlock*> mBlock{nullptr};  // inside mSharedBlock; null until attached, then constant
  int32_t mAttachResult GUARDED_BY(mAttachLock) = -1;  // constant once mBlock is set
};

}  // namespace

const char PortRange::kDefaultBlockName[] = "/OrtolanPort";

PortRange::PortRange(const std::string& blockName, PortProbe probe)
    : PortRange(blockName, std::move(probe), std::make_unique<SharedBlockStore>()) {}

}  // namespace Ortolan
}  // namespace Pelvane
