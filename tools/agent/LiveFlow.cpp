/*
 * Fans each published message out to the connections, under one mutex. push() picks the path: a
 * connection with a descriptor and an empty queue collects the message in pending, which
 * writePending() sends in one non-blocking write; otherwise it goes to queue, which the session
 * drains by calling next() and then done(). Whatever the socket refuses moves from pending to
 * queue, so a connection's bytes keep their order across both writers.
 */
#include "LiveFlow.h"

#include <algorithm>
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
    // Without a whole group there is no key frame to start from, so frames are skipped until one
    // comes.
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
  // A closed flow still hands out what is queued; null comes once the queue is empty.
  if (subscriber->broken || subscriber->queue.empty()) return nullptr;
  // The session writes after the lock is released; this mark makes an overflow in push() keep the
  // front message meanwhile.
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
  // bytes counts whole messages, even one the publisher had partly written, so the full size comes
  // off.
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
  // With anything queued, a direct write would overtake it or land inside a message the session is
  // writing.
  if (direct && subscriber.fd >= 0 && subscriber.queue.empty()) {
    subscriber.pending.push_back(message);
    subscriber.pendingBytes += message->size();
    mHavePending = true;
    // The 64th message, or 4 MiB, forces the write now, so pending never outgrows the pieces array
    // in writePending().
    if (subscriber.pending.size() < kMaxPendingMessages && subscriber.pendingBytes < kMaxPendingBytes) return false;
    return writePending(subscriber);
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
    // A key frame that overflows the queue is itself queued as the new start; any other frame is
    // dropped, with those after it up to the next key frame.
    subscriber.waitKey = !videoKey;
    if (!videoKey) return true;
  }
  subscriber.queue.push_back(message);
  subscriber.bytes += message->size();
  return true;
}

bool LiveFlow::writePending(Subscriber& subscriber) {
  std::vector<Message>& pending = subscriber.pending;
  if (pending.empty()) return false;
  WritePiece pieces[kMaxPendingMessages];
  const size_t count = pending.size();
  for (size_t i = 0; i < count; ++i) pieces[i] = WritePiece{pending[i]->data(), pending[i]->size()};
  const int64_t n = writeImmediately(subscriber.fd, pieces, count);
  bool wake = false;
  if (n < 0) {
    subscriber.broken = true;
    wake = true;
  } else {
    // Pieces of 100, 200 and 300 bytes with 250 taken: one is whole, 150 remain, so the last two
    // are queued and sent is 150.
    size_t written = static_cast<size_t>(n);
    size_t whole = 0;
    while (whole < count && written >= pending[whole]->size()) written -= pending[whole++]->size();
    if (whole < count) {
      // The rest is the session's, from inside the first message not
      // written whole.
      subscriber.sent = written;
      for (size_t i = whole; i < count; ++i) {
        subscriber.queue.push_back(pending[i]);
        subscriber.bytes += pending[i]->size();
      }
      wake = true;
    }
  }
  pending.clear();
  subscriber.pendingBytes = 0;
  return wake;
}

void LiveFlow::flush() {
  // Cleared before the lock: a message pushed in between sets it again, at worst costing one empty
  // pass.
  if (!mHavePending.exchange(false)) return;
  bool wake = false;
  {
    MutexLock hold(mMutex);
    // writePending() stands left of the ||, or the first wake would leave the remaining
    // connections unwritten.
    for (const std::shared_ptr<Subscriber>& subscriber : mSubscribers) wake = writePending(*subscriber) || wake;
  }
  if (wake) mChanged.notify_all();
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
      // With videoKey true, an overflow drops the queued frames but still queues the profile.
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
      // Past the limit the group stays invalid until the next key frame, since a group missing
      // frames could not be replayed.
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
  // Before mClosed is set, so that unsent remainders are already queued when the sessions wake;
  // outside the lock, because flush() takes it.
  flush();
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
