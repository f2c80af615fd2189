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
      mValues(values),
      mMutex(::CreateMutexA(nullptr, FALSE, mutexName.c_str())),
      mAttachResult(mMutex == nullptr || values == nullptr ? -1
                    : ::GetLastError() == ERROR_ALREADY_EXISTS ? 1
                                                                 : 0) {}

PortRange::~PortRange() {
  if (mMutex != nullptr) ::CloseHandle(mMutex);
}

uint16_t PortRange::NextCandidate() {
  // The outcome of the wait is not examined: a mutex abandoned by a process
  // that ended while holding it is ours now, and the allocation goes on
  // whatever happens. Only a mutex actually held is released.
  const DWORD waited = ::WaitForSingleObject(mMutex, INFINITE);
  const bool locked = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  // Any process that loads the module can write the section: never hand out
  // a port outside the range, and leave the values repaired for the others.
  uint16_t first = mValues->gFirstPort;
  uint16_t end = mValues->gEndPort;
  uint16_t next = mValues->gNextPort;
  const uint16_t candidate = TakePortCandidate(&first, &end, &next);
  mValues->gFirstPort = first;
  mValues->gEndPort = end;
  mValues->gNextPort = next;
  if (locked) ::ReleaseMutex(mMutex);
  return candidate;
}

}  // namespace Ortolan
}  // namespace Pelvane
