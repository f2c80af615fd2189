/*
 * Swaps and hands out a weakly held callback under one lock, and bumps a counter with each swap so
 * that a reader can tell when its copy is stale.
 */
#include "channel/CallBackSlot.h"

#include "platform/common/CountedLock.h"

namespace Pelvane {
namespace Ortolan {

CallBackSlot::CallBackSlot() : mGeneration(0) {}

CallBackSlot::CallBackSlot(const boost::shared_ptr<iptv::IReceiverCallback>& callback)
    : mCallBack(callback), mGeneration(0) {}

void CallBackSlot::Set(const boost::shared_ptr<iptv::IReceiverCallback>& callback) {
  CountedLock lock(mLock);
  mCallBack = callback;
  mGeneration.fetch_add(1, std::memory_order_release);
}

void CallBackSlot::Clear() {
  CountedLock lock(mLock);
  mCallBack.reset();
  mGeneration.fetch_add(1, std::memory_order_release);
}

boost::shared_ptr<iptv::IReceiverCallback> CallBackSlot::Get(uint32_t* generation) {
  // Both values are read under one lock, so a concurrent Set cannot pair the old callback with the
  // new generation.
  CountedLock lock(mLock);
  *generation = mGeneration.load(std::memory_order_relaxed);
  return mCallBack.lock();
}

}  // namespace Ortolan
}  // namespace Pelvane
