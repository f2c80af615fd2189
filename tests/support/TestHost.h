#pragma once
// A stand-in for the host's side: a callback that records what it is handed
// and on which thread, and that can hold a delivery or throw on request.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "iptv/IReceiverCallback.h"

namespace testhost {

struct Delivery {
  bool isFrame = false;
  const void* object = nullptr;  // identity of the profile or frame lent
  int64_t pts = 0;
  uint32_t flags = 0;
  uint32_t streamNum = 0;
  uint32_t size = 0;
  uint32_t requestId = 0;
  std::thread::id thread;
};

class RecordingCallback : public iptv::IReceiverCallback {
 public:
  int32_t notifyProgram(iptv::IProgram* profile, uint32_t requestId) override {
    Delivery d;
    d.object = profile;
    d.requestId = requestId;
    return deliver(d);
  }

  int32_t notifyFrame(iptv::IFrame* frame, uint32_t requestId) override {
    Delivery d;
    d.isFrame = true;
    d.object = frame;
    d.pts = frame->GetPts();
    d.flags = frame->GetFlags();
    d.streamNum = frame->GetStreamNum();
    d.size = frame->GetSize();
    d.requestId = requestId;
    return deliver(d);
  }

  std::vector<Delivery> deliveries() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDeliveries;
  }

  size_t count() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mDeliveries.size();
  }

  // Waits, bounded, until at least n deliveries have been recorded.
  bool waitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mDeliveries.size() >= n; });
  }

  // From now on each delivery waits inside the callback until release().
  void hold() {
    std::lock_guard<std::mutex> lock(mMutex);
    mHold = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mHold = false;
    }
    mChanged.notify_all();
  }
  // Waits, bounded, until a delivery is held inside the callback.
  bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_for(lock, timeout, [&] { return mHeldNow > 0; });
  }

  // The delivery of a frame with this pts throws, after being recorded.
  void throwAtPts(int64_t pts) { mThrowPts = pts; }

  int inProgress() const { return mInProgress.load(); }

 private:
  int32_t deliver(Delivery d) {
    ++mInProgress;
    d.thread = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mMutex);
    mDeliveries.push_back(d);
    mChanged.notify_all();
    if (mHold) {
      ++mHeldNow;
      mChanged.notify_all();
      // Bounded: a test that forgets to release still ends.
      mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return !mHold; });
      --mHeldNow;
    }
    lock.unlock();
    --mInProgress;
    if (d.isFrame && d.pts == mThrowPts.load()) throw std::runtime_error("host callback failed");
    return 0;
  }

  mutable std::mutex mMutex;
  mutable std::condition_variable mChanged;
  std::vector<Delivery> mDeliveries;  // guarded by mMutex
  bool mHold = false;                 // guarded by mMutex
  int mHeldNow = 0;                   // guarded by mMutex
  std::atomic<int64_t> mThrowPts{INT64_MIN};
  std::atomic<int> mInProgress{0};
};

}  // namespace testhost
