#pragma once
// A program's live output as MPEG-TS: the frames one receiver's callback
// gets, muxed with libavformat while at least one client watches, and
// handed as shared chunks to each client's bounded queue. A client's own
// writer drains its queue; a client that falls more than kMaxLagNs or
// kMaxQueuedBytes behind is cut off, so the callback never waits for one.
// A client starts at the next video key frame; muxing starts (again) at a
// video key frame when clients come after none, and after a new profile.
//
// Threads: onProgram/onFrame come from one delivery thread, one call at a
// time; mMux is that thread's only. join/leave/shutdown come from the HTTP
// threads. mLock guards mClients and mShutdown; each LiveClient has its own
// lock (taken inside mLock, never the other way round). The program index
// and the status are constant after construction.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/HostStatus.h"
#include "iptv/IFrame.h"
#include "iptv/IProgram.h"

namespace tools {

using LiveChunk = std::shared_ptr<const std::string>;

// One watcher's queue. Its lock guards every member but the constants.
class LiveClient {
 public:
  // Waits for wait (or until the client is cut off or the feed shut down),
  // then moves the chunks queued into *out; false once it is cut off or the
  // feed shut down.
  bool take(std::vector<LiveChunk>* out, std::chrono::milliseconds wait);
  bool cut() const;

 private:
  friend class LiveFeed;
  struct Entry {
    LiveChunk bytes;
    int64_t ns;  // when it was queued
  };
  mutable Mutex<std::mutex> mLock;
  std::condition_variable mWake;
  std::deque<Entry> mQueue GUARDED_BY(mLock);
  uint64_t mQueuedBytes GUARDED_BY(mLock) = 0;
  bool mStarted GUARDED_BY(mLock) = false;  // past its first key frame
  bool mCut GUARDED_BY(mLock) = false;
  bool mClosed GUARDED_BY(mLock) = false;  // the feed shut down
};

class LiveFeed {
 public:
  static constexpr int64_t kMaxLagNs = 2000000000;          // 2 s
  static constexpr uint64_t kMaxQueuedBytes = 8u << 20;     // 8 MiB
  static constexpr size_t kMaxClients = 16;                 // per program

  LiveFeed(HostStatus& status, size_t program);
  ~LiveFeed();
  LiveFeed(const LiveFeed&) = delete;
  LiveFeed& operator=(const LiveFeed&) = delete;

  // The delivery thread.
  void onProgram(iptv::IProgram* profile);
  void onFrame(iptv::IFrame* frame, bool video, int64_t nowNs);

  // Null when kMaxClients watch already or the feed shut down.
  std::shared_ptr<LiveClient> join();
  void leave(const std::shared_ptr<LiveClient>& client);
  // The writer's count of bytes it put on a client's socket.
  void sent(uint64_t bytes) { mStatus.liveBytesSent(mProgram, bytes); }
  // Ends every client's take(); no client joins after it.
  void shutdown();

  class Mux;  // the muxer, in LiveFeed.cpp

 private:
  void publish(const std::string& bytes, bool key, int64_t nowNs);

  HostStatus& mStatus;
  const size_t mProgram;
  std::unique_ptr<Mux> mMux;  // the delivery thread's
  std::atomic<size_t> mWatching{0};
  Mutex<std::mutex> mLock;
  std::vector<std::shared_ptr<LiveClient>> mClients GUARDED_BY(mLock);
  bool mShutdown GUARDED_BY(mLock) = false;
};

}  // namespace tools
