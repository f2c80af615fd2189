#pragma once
// The agent's HTTP endpoints: /metrics, /status, /healthz, the status page
// at / and a picture of each program's last key frame at
// /thumb/PID-CID.jpg, made only when asked for and at most every kThumbEveryNs.
//
// Threads: start(), setPrograms() and stop() on the agent's main thread; the
// server answers on threads of its own. mLock guards mPrograms and mThumbs;
// mStartNs is constant after construction.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ProgramStats.h"
#include "common/HttpAccess.h"
#include "platform/common/Mutex.h"

namespace tools {
namespace agent {

class AgentHttp {
 public:
  static constexpr int64_t kThumbEveryNs = 5000000000;
  static constexpr int kPageRefreshS = 5;

  explicit AgentHttp(int64_t startNs);
  ~AgentHttp();
  AgentHttp(const AgentHttp&) = delete;
  AgentHttp& operator=(const AgentHttp&) = delete;

  // Listens; *bound is the address taken ("127.0.0.1:PORT"). False with the
  // reason in *error.
  bool start(const ListenAddress& address, const std::string& token, std::string* bound, std::string* error);
  // The programs served now, in the order shown.
  void setPrograms(std::vector<std::shared_ptr<ProgramStats>> programs);
  void stop();

  class Server;

 private:
  struct Thumb {
    std::string jpeg;
    int64_t madeNs = 0;
    uint64_t serial = 0;  // of the key frame it shows
  };

  std::vector<ProgramStats::Snapshot> snapshots(int64_t nowNs) const;
  // 0: *jpeg is the program's picture; else the HTTP status, with the reason.
  int thumbnail(const std::string& name, int64_t nowNs, std::string* jpeg, std::string* why);

  const int64_t mStartNs;
  mutable Mutex<std::mutex> mLock;
  std::vector<std::shared_ptr<ProgramStats>> mPrograms GUARDED_BY(mLock);
  std::map<std::string, Thumb> mThumbs GUARDED_BY(mLock);
  Mutex<std::mutex> mMaking ACQUIRED_BEFORE(mLock);  // one picture made at a time
  std::unique_ptr<Server> mServer;
};

}  // namespace agent
}  // namespace tools
