#pragma once
// The host's HTTP endpoints: /metrics, /status, /healthz, the status page
// at / and the live output /live/PID-CID.ts of every played program.
//
// Threads: start() and stop() on the host thread; the server runs on
// threads of its own, one per connection. The feeds and the status are
// constant after construction.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/HttpAccess.h"
#include "host/HostStatus.h"
#include "host/LiveFeed.h"

namespace tools {

class HostHttp {
 public:
  explicit HostHttp(HostStatus& status);
  ~HostHttp();
  HostHttp(const HostHttp&) = delete;
  HostHttp& operator=(const HostHttp&) = delete;

  // Listens; *bound is the address taken ("127.0.0.1:PORT"). False with
  // the reason in *error.
  bool start(const ListenAddress& address, const std::string& token, std::string* bound, std::string* error);
  // Cuts every client and joins the server's threads.
  void stop();

  LiveFeed* feed(size_t program) { return mFeeds[program].get(); }

  class Server;

 private:
  HostStatus& mStatus;
  std::vector<std::unique_ptr<LiveFeed>> mFeeds;
  std::unique_ptr<Server> mServer;
  std::atomic<size_t> mLiveClients{0};  // every program's, by the server's threads
};

// What a receiver's callback hands on: the time of every frame, and the
// flow of the one receiver per program that feeds the live output.
struct HttpTap {
  HostStatus* status = nullptr;  // null without --http
  LiveFeed* feed = nullptr;      // null but for the program's first receiver
  size_t program = 0;

  void onProgram(iptv::IProgram* profile) const {
    if (feed != nullptr) feed->onProgram(profile);
  }
  void onFrame(iptv::IFrame* frame, bool video, int64_t nowNs) const {
    if (status == nullptr) return;
    status->frameArrived(program, nowNs);
    if (feed != nullptr) feed->onFrame(frame, video, nowNs);
  }
};

}  // namespace tools
