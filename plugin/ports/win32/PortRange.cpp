#include "plugin/ports/PortRange.h"

#include <windows.h>

#include "platform/common/UdpPort.h"
#include "plugin/ports/PortBlock.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// One instance for every process that loads the module: the section is
// flagged shared in the image, and the system maps it once for all of them.
PortRange::Values gSharedPortValues __attribute__((section(".shared"), shared)) = {
    PortBlock::kInitialFirstPort, PortBlock::kInitialEndPort, PortBlock::kInitialNextPort};

}  // namespace

PortRange::Values* PortRange::SharedValues() { return &gSharedPortValues; }

PortRange::PortRange(const std::string& blockName, PortProbe probe)
    : PortRange(blockName, std::move(probe), SharedValues()) {}

PortRange::PortRange(const std::string& mutexName, PortProbe probe, Values* values)
    : mProbe(probe ? std::move(probe) : PortProbe(&isUdpPortFree)),
      mName(mutexName),
      mValues(values),
      mMutex(::CreateMutexA(nullptr, FALSE, mutexName.c_str())),
      mAttachResult(mMutex == nullptr || values == nullptr ? -1
                    : ::GetLastError() == ERROR_ALREADY_EXISTS ? 1
                                                                 : 0) {}

PortRange::~PortRange() {
  if (mMutex != nullptr) ::CloseHandle(mMutex);
}

int32_t PortRange::GetAttachResult() { return mAttachResult; }

bool PortRange::NextCandidate(uint16_t* candidate) {
  // A mutex abandoned by a process that ended while holding it is ours now;
  // on any failure but the time-out the allocation goes on. Only a mutex
  // actually held is released.
  const DWORD waited = ::WaitForSingleObject(mMutex, kLockWaitMs);
  if (waited == WAIT_TIMEOUT) return false;
  const bool locked = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  // Any process that loads the module can write the section: never hand out
  // a port outside the range, and leave the values repaired for the others.
  *candidate = TakePortCandidate(&mValues->gFirstPort, &mValues->gEndPort, &mValues->gNextPort);
  if (locked) ::ReleaseMutex(mMutex);
  return true;
}

}  // namespace Ortolan
}  // namespace Pelvane
