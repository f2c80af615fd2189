#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/Export.h"

namespace Pelvane {
namespace Ortolan {

class IReceiver4Impl;

// The delivery threads one frame must wake. The channel wakes them after its
// lock is released, and each woken thread first wakes a few more, so the
// wake-ups run in parallel. The channel keeps the receivers alive until
// every one has been woken (Finished).
//
// mItems is filled by one thread before Seal, then read-only until Reset; the
// counters are atomic, so any number of threads may Wake at once.
class ORTOLAN_API WakeList {
 public:
  // Room for `count` receivers, so that Add does not allocate.
  void Reserve(size_t count) { mItems.reserve(count); }
  void Add(IReceiver4Impl* receiver) { mItems.push_back(receiver); }
  bool Empty() const { return mItems.empty(); }
  // After the last Add: from now on woken threads may help.
  void Seal() { mSealed.store(true, std::memory_order_release); }
  // Wakes up to `most` threads not yet woken.
  void Wake(size_t most);
  bool Finished() const { return mDone.load(std::memory_order_acquire) == mItems.size(); }
  // For another frame, keeping the storage; only once no other thread holds
  // the list.
  void Reset() {
    mItems.clear();
    mSealed.store(false, std::memory_order_relaxed);
    mNext.store(0, std::memory_order_relaxed);
    mDone.store(0, std::memory_order_relaxed);
  }

 private:
  std::vector<IReceiver4Impl*> mItems;
  std::atomic<bool> mSealed{false};
  std::atomic<size_t> mNext{0};
  std::atomic<size_t> mDone{0};
};

}  // namespace Ortolan
}  // namespace Pelvane
