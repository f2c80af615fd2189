#include "agent/WinsockUse.h"

#include <atomic>
#include <mutex>

#include "os/SocketLibrary.h"
#include "platform/common/Mutex.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// Constant-initialised, so that sockets of static objects may use them at
// any time of the process's life.
Mutex<std::mutex> gStartStopLock;
std::atomic<int32_t> gUseCount{0};
std::atomic<bool> gStarted{false};  // written under gStartStopLock

}  // namespace

bool acquireWinsock() {
  MutexLock guard(gStartStopLock);
  gUseCount.fetch_add(1);
  if (gStarted.load()) return true;
  if (!os::startSocketLibrary()) return false;
  gStarted.store(true);
  return true;
}

void releaseWinsock() {
  MutexLock guard(gStartStopLock);
  const int32_t left = gUseCount.fetch_sub(1) - 1;
  if (gStarted.load() && left <= 0) {
    os::stopSocketLibrary();
    gStarted.store(false);
  }
}

int32_t winsockUseCount() { return gUseCount.load(); }

bool winsockStarted() { return gStarted.load(); }

}  // namespace Ortolan
}  // namespace Pelvane
