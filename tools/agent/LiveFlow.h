#pragma once
// One program's live flow, shared by all its connections: the current
// profile, the frames since the last video key frame (so that a new
// connection starts at once), and a bounded queue per connection. The
// ingest publishes each message once; every connection sends the same bytes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tools {
namespace agent {

using Message = std::shared_ptr<const std::vector<uint8_t>>;

// Thread-safe: mMutex guards every member but the constants below; each
// Subscriber's fields are guarded by the flow's mMutex too.
class LiveFlow {
 public:
  // A connection that reads more slowly than the source loses its queue
  // and goes on from the next video key frame.
  static constexpr size_t kMaxQueuedBytes = 32u << 20;
  static constexpr size_t kMaxQueuedMessages = 3000;
  // A key-frame group larger than this is not kept for new connections.
  static constexpr size_t kMaxGroupBytes = 24u << 20;

  class Subscriber {
   private:
    friend class LiveFlow;
    std::deque<Message> queue;
    size_t bytes = 0;
    bool waitKey = false;  // dropped behind: skip to the next video key frame
    bool gone = false;
  };

  LiveFlow() = default;
  LiveFlow(const LiveFlow&) = delete;
  LiveFlow& operator=(const LiveFlow&) = delete;

  // The current profile and the kept group come first in its queue.
  std::shared_ptr<Subscriber> join();
  void leave(const std::shared_ptr<Subscriber>& subscriber);
  // The next message for subscriber within timeoutMs; null when none came or
  // the flow closed.
  Message next(const std::shared_ptr<Subscriber>& subscriber, int timeoutMs);

  // A new profile: sent to everyone; the kept group goes, since its frames
  // belong to the profile before.
  void publishProfile(Message profile);
  // videoKey: a key frame of the profile's video stream, which opens a group.
  void publishFrame(Message frame, bool videoKey);
  // Wakes every waiting connection; they end.
  void close();

  bool closed() const;
  size_t subscribers() const;
  bool hasProfile() const;

 private:
  void push(Subscriber& subscriber, const Message& message, bool videoKey);

  mutable std::mutex mMutex;
  std::condition_variable mChanged;
  Message mProfile;
  std::vector<Message> mGroup;  // from the last video key frame on
  size_t mGroupBytes = 0;
  bool mGroupValid = false;     // mGroup starts at a key frame and is whole
  bool mClosed = false;
  std::vector<std::shared_ptr<Subscriber>> mSubscribers;
};

}  // namespace agent
}  // namespace tools
