#include "LiveFlow.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace tools {
namespace agent {

std::shared_ptr<LiveFlow::Subscriber> LiveFlow::join(int fd) {
  auto subscriber = std::make_shared<Subscriber>();
  subscriber->fd = fd;
  MutexLock hold(mMutex);
  // The session writes these: the publisher must not block on a burst.
  if (mProfile) push(*subscriber, mProfile, false, false);
  if (mGroupValid) {
    for (const Message& frame : mGroup) push(*subscriber, frame, false, false);
  } else {
    subscriber->waitKey = true;
  }
  mSubscribers.push_back(subscriber);
  return subscriber;
}

void LiveFlow::leave(const std::shared_ptr<Subscriber>& subscriber) {
  MutexLock hold(mMutex);
  mSubscribers.erase(std::remove(mSubscribers.begin(), mSubscribers.end(), subscriber), mSubscribers.end());
}

Message LiveFlow::next(const std::shared_ptr<Subscriber>& subscriber, int timeoutMs, size_t* offset) {
  UniqueMutexLock hold(mMutex);
  mChanged.wait_for(hold.native(), std::chrono::milliseconds(timeoutMs),
                    [&]() REQUIRES(mMutex) { return mClosed || subscriber->broken || !subscriber->queue.empty(); });
  if (subscriber->broken || subscriber->queue.empty()) return nullptr;
  subscriber->sending = true;
  *offset = subscriber->sent;
  return subscriber->queue.front();
}

void LiveFlow::done(const std::shared_ptr<Subscriber>& subscriber) {
  MutexLock hold(mMutex);
  subscriber->sending = false;
  subscriber->sent = 0;
  // An overflow keeps the message being written at the front.
  if (subscriber->queue.empty()) return;
  subscriber->bytes -= subscriber->queue.front()->size();
  subscriber->queue.pop_front();
}

bool LiveFlow::broken(const std::shared_ptr<Subscriber>& subscriber) const {
  MutexLock hold(mMutex);
  return subscriber->broken;
}

bool LiveFlow::push(Subscriber& subscriber, const Message& message, bool videoKey, bool direct) {
  if (subscriber.broken) return false;
  if (subscriber.waitKey) {
    if (!videoKey) return false;
    subscriber.waitKey = false;
  }
  if (direct && subscriber.fd >= 0 && subscriber.queue.empty()) {
    ssize_t n;
    do {
      n = ::send(subscriber.fd, message->data(), message->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(message->size())) return false;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      subscriber.broken = true;
      return true;
    }
    // The rest is the session's.
    subscriber.sent = n > 0 ? static_cast<size_t>(n) : 0;
    subscriber.queue.push_back(message);
    subscriber.bytes += message->size();
    return true;
  }
  if (subscriber.bytes + message->size() > kMaxQueuedBytes || subscriber.queue.size() >= kMaxQueuedMessages) {
    // Behind by far more than a group: what it holds is stale anyway. The
    // profile it was sent stays valid, so only frames are dropped; a message
    // begun on the socket is finished, or the stream would break.
    const bool keepFront = !subscriber.queue.empty() && (subscriber.sending || subscriber.sent > 0);
    Message front = keepFront ? subscriber.queue.front() : nullptr;
    subscriber.queue.clear();
    subscriber.bytes = 0;
    if (front) {
      subscriber.queue.push_back(front);
      subscriber.bytes = front->size();
    } else {
      subscriber.sent = 0;
    }
    subscriber.waitKey = !videoKey;
    if (!videoKey) return true;
  }
  subscriber.queue.push_back(message);
  subscriber.bytes += message->size();
  return true;
}

void LiveFlow::publishProfile(Message profile) {
  {
    MutexLock hold(mMutex);
    mProfile = profile;
    mGroup.clear();
    mGroupBytes = 0;
    mGroupValid = false;
    for (const std::shared_ptr<Subscriber>& subscriber : mSubscribers) {
      // A profile is never dropped: frames after it need it.
      subscriber->waitKey = false;
      push(*subscriber, profile, true, true);
      subscriber->waitKey = true;
    }
  }
  mChanged.notify_all();
}

void LiveFlow::publishFrame(Message frame, bool videoKey) {
  bool wake = false;
  {
    MutexLock hold(mMutex);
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
    for (const std::shared_ptr<Subscriber>& subscriber : mSubscribers) {
      wake = push(*subscriber, frame, videoKey, true) || wake;
    }
  }
  if (wake) mChanged.notify_all();
}

void LiveFlow::close() {
  {
    MutexLock hold(mMutex);
    mClosed = true;
  }
  mChanged.notify_all();
}

bool LiveFlow::closed() const {
  MutexLock hold(mMutex);
  return mClosed;
}

size_t LiveFlow::subscribers() const {
  MutexLock hold(mMutex);
  return mSubscribers.size();
}

bool LiveFlow::hasProfile() const {
  MutexLock hold(mMutex);
  return mProfile != nullptr;
}

}  // namespace agent
}  // namespace tools
