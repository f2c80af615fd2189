#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/common/Thread.h"

namespace Pelvane {
namespace Ortolan {

// A thread that runs one loop of its owner and ends with that loop's
// result. Runs at most once; a start that failed may be tried again.
//
// Constant after construction: mBody, mName.
class CMemberThread : public CThread {
 public:
  using Body = std::function<uint32_t()>;
  // Test seam: asked with the thread's name before each start; a non-zero
  // answer fails that start with this error code, as the system would.
  using StartFault = int32_t (*)(const char* name);

  // name: an ASCII word for the records ("notify", "connect").
  CMemberThread(Body body, const char* name);
  // Waits without time-out for the thread, so the owner's members it uses
  // outlive it.
  ~CMemberThread() override;

  // Starts the thread; on failure errno holds the system's reason.
  bool start();
  const char* name() const { return mName; }

  static void SetStartFault(StartFault fault);

 protected:
  uint32_t threadBody() override;

 private:
  const Body mBody;
  const char* const mName;
  static std::atomic<StartFault> sStartFault;
};

}  // namespace Ortolan
}  // namespace Pelvane
