#include "LiveFlow.h"

#include <algorithm>
#include <chrono>

namespace tools {
namespace agent {

std::shared_ptr<LiveFlow::Subscriber> LiveFlow::join() {
  auto subscriber = std::make_shared<Subscriber>();
  std::lock_guard<std::mutex> hold(mMutex);
  if (mProfile) push(*subscriber, mProfile, false);
  if (mGroupValid) {
    for (const Message& frame : mGroup) push(*subscriber, frame, false);
  } else {
    subscriber->waitKey = true;
  }
  mSubscribers.push_back(subscriber);
  return subscriber;
}

void LiveFlow::leave(const std::shared_ptr<Subscriber>& subscriber) {
  std::lock_guard<std::mutex> hold(mMutex);
  subscriber->gone = true;
  mSubscribers.erase(std::remove(mSubscribers.begin(), mSubscribers.end(), subscriber), mSubscribers.end());
}

Message LiveFlow::next(const std::shared_ptr<Subscriber>& subscriber, int timeoutMs) {
  std::unique_lock<std::mutex> hold(mMutex);
  mChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                    [&] { return mClosed || !subscriber->queue.empty(); });
  if (subscriber->queue.empty()) return nullptr;
  Message message = std::move(subscriber->queue.front());
  subscriber->queue.pop_front();
  subscriber->bytes -= message->size();
  return message;
}

void LiveFlow::push(Subscriber& subscriber, const Message& message, bool videoKey) {
  if (subscriber.waitKey) {
    if (!videoKey) return;
    subscriber.waitKey = false;
  }
  if (subscriber.bytes + message->size() > kMaxQueuedBytes || subscriber.queue.size() >= kMaxQueuedMessages) {
    // Behind by far more than a group: what it holds is stale anyway. The
    // profile it was sent stays valid, so only frames are dropped.
    subscriber.queue.clear();
    subscriber.bytes = 0;
    subscriber.waitKey = !videoKey;
    if (!videoKey) return;
  }
  subscriber.queue.push_back(message);
  subscriber.bytes += message->size();
}

void LiveFlow::publishProfile(Message profile) {
  {
    std::lock_guard<std::mutex> hold(mMutex);
    mProfile = profile;
    mGroup.clear();
    mGroupBytes = 0;
    mGroupValid = false;
    for (const std::shared_ptr<Subscriber>& subscriber : mSubscribers) {
      // A profile is never dropped: frames after it need it.
      subscriber->queue.push_back(profile);
      subscriber->bytes += profile->size();
      subscriber->waitKey = true;
    }
  }
  mChanged.notify_all();
}

void LiveFlow::publishFrame(Message frame, bool videoKey) {
  {
    std::lock_guard<std::mutex> hold(mMutex);
    if (videoKey) {
      mGroup.clear();
      mGroupBytes = 0;
      mGroupValid = true;
    }
    if (mGroupValid) {
      if (mGroupBytes + frame->size() > kMaxGroupBytes) {
        mGroup.clear();
        mGroupBytes = 0;
        mGroupValid = false;
      } else {
        mGroup.push_back(frame);
        mGroupBytes += frame->size();
      }
    }
    for (const std::shared_ptr<Subscriber>& subscriber : mSubscribers) push(*subscriber, frame, videoKey);
  }
  mChanged.notify_all();
}

void LiveFlow::close() {
  {
    std::lock_guard<std::mutex> hold(mMutex);
    mClosed = true;
  }
  mChanged.notify_all();
}

bool LiveFlow::closed() const {
  std::lock_guard<std::mutex> hold(mMutex);
  return mClosed;
}

size_t LiveFlow::subscribers() const {
  std::lock_guard<std::mutex> hold(mMutex);
  return mSubscribers.size();
}

bool LiveFlow::hasProfile() const {
  std::lock_guard<std::mutex> hold(mMutex);
  return mProfile != nullptr;
}

}  // namespace agent
}  // namespace tools
