#pragma once

#include <cstdint>

#include "platform/common/Thread.h"

namespace Pelvane {
namespace Ortolan {

class CProgramEntityCtrl;

// A thread that runs one member function of a program entity with a stored
// argument and ends with that function's result. Runs at most once.
//
// Constant after construction: mOwner, mMember, mArgument.
class CMemberThread : public CThread {
 public:
  using Member = uint32_t (CProgramEntityCtrl::*)(uint32_t);

  CMemberThread(CProgramEntityCtrl* owner, Member member, uint32_t argument);
  // Waits without time-out for the thread, so the owner's members it uses
  // outlive it.
  ~CMemberThread() override;

 protected:
  uint32_t threadBody() override;

 private:
  CProgramEntityCtrl* const mOwner;
  const Member mMember;
  const uint32_t mArgument;
};

}  // namespace Ortolan
}  // namespace Pelvane
