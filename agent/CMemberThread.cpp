#include "agent/CMemberThread.h"

#include "agent/CProgramEntityCtrl.h"
#include "platform/common/SysEvent.h"

namespace Pelvane {
namespace Ortolan {

CMemberThread::CMemberThread(CProgramEntityCtrl* owner, Member member, uint32_t argument)
    : CThread(false), mOwner(owner), mMember(member), mArgument(argument) {}

CMemberThread::~CMemberThread() { waitThreadExit(kInfiniteWait); }

uint32_t CMemberThread::threadBody() { return (mOwner->*mMember)(mArgument); }

}  // namespace Ortolan
}  // namespace Pelvane
