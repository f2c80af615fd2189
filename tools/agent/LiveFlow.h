#pragma once
// One program's live flow, shared by all its connections: the current
// profile, the frames since the last video key frame (so that a new
// connection starts at once), and a bounded queue per connection. The
// ingest publishes each message once; every connection sends the same bytes.
// A connection that keeps up is written by the publisher itself, without
// waking its session, several messages in one write: they wait for the
// publisher's flush(), which it calls before it waits for its input.
// Whatever the socket cannot take at once is queued for the session to
// finish.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ImmediateWrite.h"
#include "platform/common/Mutex.h"

namespace tools {
namespace agent {

using Message = std::shared_ptr<const std::vector<uint8_t>>;

// Thread-safe: mMutex guards every member but the constants below and the
// atomic mHavePending; each Subscriber's fields are guarded by the flow's
// mMutex too.
class LiveFlow {
 public:
  // A connection that reads more slowly than the source loses its queue
  // and goes on from the next video key frame.
  static constexpr size_t kMaxQueuedBytes = 32u << 20;
  static constexpr size_t kMaxQueuedMessages = 3000;
  // A key-frame group larger than this is not kept for new connections.
  static constexpr size_t kMaxGroupBytes = 24u << 20;
  // Messages waiting for flush() on one connection beyond these are written
  // at once.
  static constexpr size_t kMaxPendingMessages = kMaxWritePieces;
  static constexpr size_t kMaxPendingBytes = 4u << 20;

  class Subscriber {
   private:
    friend class LiveFlow;
    std::deque<Message> queue;
    size_t bytes = 0;
    // For the publisher's next write; only while queue is empty.
    std::vector<Message> pending;
    size_t pendingBytes = 0;
    size_t sent = 0;       // bytes of queue.front() written already
    bool sending = false;  // the session writes queue.front() now
    bool waitKey = false;  // dropped behind: skip to the next video key frame
    bool broken = false;   // a write of the publisher's failed
    int fd = -1;           // the connection, for the publisher's writes
  };

  LiveFlow() = default;
  LiveFlow(const LiveFlow&) = delete;
  LiveFlow& operator=(const LiveFlow&) = delete;

  // The current profile and the kept group come first in its queue. fd: a
  // non-blocking socket the publisher may write to directly, or -1.
  std::shared_ptr<Subscriber> join(int fd = -1);
  void leave(const std::shared_ptr<Subscriber>& subscriber);
  // The message the session is to write next, from byte *offset on, within
  // timeoutMs; null when none came, the flow closed or a write of the
  // publisher's failed (broken() then says so). done() once it is written.
  Message next(const std::shared_ptr<Subscriber>& subscriber, int timeoutMs, size_t* offset);
  void done(const std::shared_ptr<Subscriber>& subscriber);
  bool broken(const std::shared_ptr<Subscriber>& subscriber) const;

  // A new profile: sent to everyone; the kept group goes, since its frames
  // belong to the profile before.
  void publishProfile(Message profile);
  // videoKey: a key frame of the profile's video stream, which opens a group.
  void publishFrame(Message frame, bool videoKey);
  // Writes what the publishes since the last flush left for the connections
  // the publisher writes itself. Cheap when there is nothing.
  void flush();
  // Wakes every waiting connection; they end.
  void close();

  bool closed() const;
  size_t subscribers() const;
  bool hasProfile() const;

 private:
  // True when the session must be woken.
  bool push(Subscriber& subscriber, const Message& message, bool videoKey, bool direct) REQUIRES(mMutex);
  // Writes subscriber's pending messages; true when the session must be woken.
  bool writePending(Subscriber& subscriber) REQUIRES(mMutex);

  mutable Mutex<std::mutex> mMutex;
  std::condition_variable mChanged;
  Message mProfile GUARDED_BY(mMutex);
  std::vector<Message> mGroup GUARDED_BY(mMutex);  // from the last video key frame on
  size_t mGroupBytes GUARDED_BY(mMutex) = 0;
  bool mGroupValid GUARDED_BY(mMutex) = false;  // mGroup starts at a key frame and is whole
  bool mClosed GUARDED_BY(mMutex) = false;
  std::vector<std::shared_ptr<Subscriber>> mSubscribers GUARDED_BY(mMutex);
  // Some subscriber may have pending messages: a hint, so that a flush with
  // nothing to write takes no lock.
  std::atomic<bool> mHavePending{false};
};

}  // namespace agent
}  // namespace tools
