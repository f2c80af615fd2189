/*
 * Draws candidates from the store's shared counter and probes them one by one; attaching and
 * locking are left to the store.
 */
#include "plugin/ports/PortRange.h"

#include <utility>

#include "platform/common/UdpPort.h"
#include "plugin/ports/PortStore.h"

#include "platform/LogIds.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

PortRange::PortRange(const std::string& blockName) : PortRange(blockName, PortProbe()) {}

// The probe is tested for emptiness before it is moved from, since calling an empty std::function
// throws.
PortRange::PortRange(const std::string& name, PortProbe probe, std::unique_ptr<Store> store)
    : mProbe(probe ? std::move(probe) : PortProbe(&isUdpPortFree)), mName(name), mStore(std::move(store)) {}

PortRange::~PortRange() = default;

int32_t PortRange::GetAttachResult() { return mStore->Attach(mName); }

uint16_t PortRange::GetFreeUDPPort() {
  if (!IsAvailable()) return kNoFreePort;
  for (uint32_t i = 0; i < kMaxCandidates; ++i) {
    uint16_t candidate = 0;
    // Each round may wait up to kLockWaitMs anew, but the first failure ends the whole search.
    if (!mStore->NextCandidate(kLockWaitMs, &candidate)) {
      Log::writeError(kPluginLogModule, kPluginCategory, "%s 等待端口互斥量%s超过%u毫秒，本次不分配端口",
                      "GetFreeUDPPort", mName.c_str(), kLockWaitMs);
      return kNoFreePort;
    }
    if (mProbe(candidate)) return candidate;
  }
  return kNoFreePort;
}

}  // namespace Ortolan
}  // namespace Pelvane
