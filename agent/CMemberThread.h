#pragma once

#include <atomic>
#include <cstdint>

#include "platform/common/Thread.h"

namespace Pelvane {
namespace Ortolan {

class CProgramEntityCtrl;

// A thread that runs one member function of a program entity with a stored
// argument and ends with that function's result. Runs at most once; a start
// that failed may be tried again.
//
// Constant after construction: mOwner, mMember, mArgument, mName.
class CMemberThread : public CThread {
 public:
  using Member = uint32_t (CProgramEntityCtrl::*)(uint32_t);
  // Test seam: asked with the thread's name before each start; a non-zero
  // answer fails that start with this error code, as the system would.
  using StartFault = int32_t (*)(const char* name);

  // name: an ASCII word for the records ("notify", "connect").
  CMemberThread(CProgramEntityCtrl* owner, Member member, uint32_t argument, const char* name);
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
  CProgramEntityCtrl* const mOwner;
  const Member mMember;
  const uint32_t mArgument;
  const char* const mName;
  static std::atomic<StartFault> sStartFault;
};

}  // namespace Ortolan
}  // namespace Pelvane
