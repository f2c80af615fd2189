/*
 * Runs the owner's callable on a CThread: start() asks the process-wide fault hook first, then
 * calls run(), and threadBody() hands back the callable's result.
 */
#include "agent/CMemberThread.h"

#include <cerrno>
#include <utility>

#include "platform/common/SysEvent.h"

namespace Pelvane {
namespace Ortolan {

std::atomic<CMemberThread::StartFault> CMemberThread::sStartFault{nullptr};

CMemberThread::CMemberThread(Body body, const char* name) : CThread(false), mBody(std::move(body)), mName(name) {}

// Waits here because mBody is destroyed before the base destructor runs.
CMemberThread::~CMemberThread() { waitThreadExit(kInfiniteWait); }

bool CMemberThread::start() {
  if (const StartFault fault = sStartFault.load(std::memory_order_acquire)) {
    // Zero lets the real start go ahead.
    if (const int32_t error = fault(mName)) {
      errno = error;
      return false;
    }
  }
  return run();
}

void CMemberThread::SetStartFault(StartFault fault) { sStartFault.store(fault, std::memory_order_release); }

uint32_t CMemberThread::threadBody() { return mBody(); }

}  // namespace Ortolan
}  // namespace Pelvane
