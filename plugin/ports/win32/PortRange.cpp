#include "plugin/ports/PortRange.h"

#include <windows.h>

#include <memory>

#include "platform/common/UdpPort.h"
#include "plugin/ports/PortCounter.h"
#include "plugin/ports/PortStore.h"
#include "plugin/ports/win32/SectionPortRange.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// One instance for every process that loads the module: the section is
// flagged shared in the image, and the system maps it once for all of them.
SectionValues gSharedPortValues __attribute__((section(".shared"), shared)) = {
    kInitialFirstPort, kInitialEndPort, kInitialNextPort};

// Constant after construction; the values are guarded by mMutex.
class SectionStore : public PortRange::Store {
 public:
  SectionStore(const std::string& mutexName, SectionValues* values)
      : mValues(values),
        mMutex(::CreateMutexA(nullptr, FALSE, mutexName.c_str())),
        mAttachResult(mMutex == nullptr || values == nullptr ? -1
                      : ::GetLastError() == ERROR_ALREADY_EXISTS ? 1
                                                                   : 0) {}
  ~SectionStore() override {
    if (mMutex != nullptr) ::CloseHandle(mMutex);
  }
  SectionStore(const SectionStore&) = delete;
  SectionStore& operator=(const SectionStore&) = delete;

  int32_t Attach(const std::string&) override { return mAttachResult; }

  bool NextCandidate(uint32_t waitMs, uint16_t* candidate) override {
    // A mutex abandoned by a process that ended while holding it is ours
    // now; on any failure but the time-out the allocation goes on. Only a
    // mutex actually held is released.
    const DWORD waited = ::WaitForSingleObject(mMutex, waitMs);
    if (waited == WAIT_TIMEOUT) return false;
    const bool locked = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    // Any process that loads the module can write the section: never hand
    // out a port outside the range, and leave the values repaired for the
    // others.
    *candidate = TakePortCandidate(&mValues->gFirstPort, &mValues->gEndPort, &mValues->gNextPort);
    if (locked) ::ReleaseMutex(mMutex);
    return true;
  }

 private:
  SectionValues* const mValues;
  const HANDLE mMutex;  // null on failure
  const int32_t mAttachResult;
};

}  // namespace

const char PortRange::kDefaultBlockName[] = "OrtolanPort";

SectionValues* ModulePortValues() { return &gSharedPortValues; }

PortRange::PortRange(const std::string& blockName, PortProbe probe)
    : PortRange(blockName, std::move(probe), std::make_unique<SectionStore>(blockName, ModulePortValues())) {}

SectionPortRange::SectionPortRange(const std::string& mutexName, PortProbe probe, SectionValues* values)
    : PortRange(mutexName, std::move(probe), std::make_unique<SectionStore>(mutexName, values)) {}

}  // namespace Ortolan
}  // namespace Pelvane
