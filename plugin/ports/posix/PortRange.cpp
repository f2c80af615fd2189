#include "plugin/ports/PortRange.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "os/posix/NamedSharedBlock.h"
#include "platform/LogIds.h"
#include "platform/common/Mutex.h"
#include "platform/log/Log.h"
#include "plugin/ports/posix/PortBlock.h"
#include "plugin/ports/PortStore.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// The values in one named shared block (see PortBlock.h), guarded by its
// lock. The attach runs under mAttachLock, which publishes mAttached; the
// block's lock excludes other descriptors only, so the threads of this
// process take turns (mTurnTaken) first.
class SharedBlockStore : public PortRange::Store {
 public:
  // The first test reads mAttachResult unlocked: it is constant once mAttached is set.
  int32_t Attach(const std::string& name) override NO_THREAD_SAFETY_ANALYSIS {
    if (mAttached.load(std::memory_order_acquire)) return mAttachResult;
    MutexLock hold(mAttachLock);
    if (mAttached.load(std::memory_order_relaxed)) return mAttachResult;
    const int32_t result = mBlock.open(name, kPortBlockSize, &InitPortBlock);
    if (result < 0) {
      Log::writeError(kPluginLogModule, kPluginCategory,
                      "%s 端口共享块%s打不开（%u毫秒内未得到或被拒绝），本次不分配端口", "GetFreeUDPPort",
                      name.c_str(), os::NamedSharedBlock::kGuardWaitMs);
      return -1;
    }
    mAttachResult = result;
    mAttached.store(true, std::memory_order_release);
    return result;
  }

  bool NextCandidate(uint32_t waitMs, uint16_t* candidate) override {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    if (!TakeTurn(deadline)) return false;
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A holder that died has lost the lock already; on any failure but the
    // time-out the allocation goes on, and only a lock actually held is
    // released.
    const int32_t waited = mBlock.lock(rest > 0 ? static_cast<uint32_t>(rest) : 0);
    if (waited == -1) {
      GiveTurn();
      return false;
    }
    PortBlockValues values{};
    // Cut short by someone: as good as never written.
    if (!ReadPortBlock(mBlock, &values)) values = {kInitialFirstPort, kInitialEndPort, kInitialNextPort};
    // Any process of any account can write the block: never hand out a port
    // outside the range, and leave the block repaired for the others.
    *candidate = TakePortCandidate(&values.firstPort, &values.endPort, &values.nextPort);
    // Not written, the next caller starts from what is there: a repeated
    // candidate is only probed again.
    (void)WritePortBlock(mBlock, values);
    if (waited == 0) mBlock.unlock();
    GiveTurn();
    return true;
  }

 private:
  bool TakeTurn(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> hold(mTurnGuard);
    if (!mTurnFree.wait_until(hold, deadline, [this] { return !mTurnTaken; })) return false;
    mTurnTaken = true;
    return true;
  }
  void GiveTurn() {
    {
      std::lock_guard<std::mutex> hold(mTurnGuard);
      mTurnTaken = false;
    }
    mTurnFree.notify_one();
  }

  Mutex<std::mutex> mAttachLock;
  std::mutex mTurnGuard;
  std::condition_variable mTurnFree;  // notified when mTurnTaken turns false
  bool mTurnTaken = false;            // guarded by mTurnGuard; its taker alone uses mBlock's lock and content
  os::NamedSharedBlock mBlock;        // opened under mAttachLock; detached with the store
  std::atomic<bool> mAttached{false};  // set once mBlock is open, then constant
  int32_t mAttachResult GUARDED_BY(mAttachLock) = -1;  // constant once mAttached is set
};

}  // namespace

const char PortRange::kDefaultBlockName[] = "/OrtolanPort";

PortRange::PortRange(const std::string& blockName, PortProbe probe)
    : PortRange(blockName, std::move(probe), std::make_unique<SharedBlockStore>()) {}

}  // namespace Ortolan
}  // namespace Pelvane
