#pragma once

#include <atomic>
#include <cstdint>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "iptv/IReceiverCallback.h"
#include "platform/common/BoostMutex.h"

namespace Pelvane {
namespace Ortolan {

// The host callback a receiver's delivery queues deliver to, held weakly:
// setcallback replaces it and release clears it while a queue runs, and the
// queue's thread sees the change from its next item on.
//
// Thread-safe. mGeneration changes with every Set and Clear, so the
// delivery thread need not take mLock per item to notice a change.
class CallBackSlot {
 public:
  CallBackSlot();
  explicit CallBackSlot(const boost::shared_ptr<iptv::IReceiverCallback>& callback);

  CallBackSlot(const CallBackSlot&) = delete;
  CallBackSlot& operator=(const CallBackSlot&) = delete;

  void Set(const boost::shared_ptr<iptv::IReceiverCallback>& callback);
  void Clear();

  // A strong reference to the current callback, empty when it is gone, and
  // the generation it belongs to.
  boost::shared_ptr<iptv::IReceiverCallback> Get(uint32_t* generation);
  uint32_t Generation() const { return mGeneration.load(std::memory_order_acquire); }

 private:
  BoostMutex mLock;
  boost::weak_ptr<iptv::IReceiverCallback> mCallBack GUARDED_BY(mLock);
  std::atomic<uint32_t> mGeneration;                   // written under mLock
};

}  // namespace Ortolan
}  // namespace Pelvane
