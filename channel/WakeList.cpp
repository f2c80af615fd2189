/*
 * Each pass claims the next index atomically, so concurrent callers never wake the same entry
 * twice.
 */
#include "channel/WakeList.h"

#include "channel/IReceiver4Impl.h"

namespace Pelvane {
namespace Ortolan {

void WakeList::Wake(size_t most) {
  if (!mSealed.load(std::memory_order_acquire)) return;
  for (size_t n = 0; n < most; ++n) {
    const size_t i = mNext.fetch_add(1, std::memory_order_relaxed);
    // Past the end, everything is claimed, though perhaps not yet woken.
    if (i >= mItems.size()) return;
    mItems[i]->WakeUp();
    mDone.fetch_add(1, std::memory_order_acq_rel);
  }
}

}  // namespace Ortolan
}  // namespace Pelvane
