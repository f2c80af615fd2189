#pragma once
// What the host's HTTP endpoints tell about each program it plays: its
// receivers' tallies (read from their ReceiverChecks), when a frame last
// reached any of them, and its live clients; written out as Prometheus text,
// as JSON and as an HTML page, with the health rule.
//
// A program delivers when at least one of its receivers plays and one of them
// got a frame less than kStaleNs ago.
//
// Threads: the host thread adds receivers (addReceiver); delivery threads
// call frameArrived; live writers bump the live counters; the HTTP threads
// read everything. mLock guards mPrograms[*].checks; the counters and times
// are atomics. The program list and the start time are constant after
// construction. The ReceiverChecks must outlive this object's readers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/ReceiverCheck.h"

namespace tools {

class HostStatus {
 public:
  static constexpr int64_t kStaleNs = 3000000000;  // 3 s without a frame

  HostStatus(std::vector<std::string> programs, bool stamped, int64_t startNs);
  HostStatus(const HostStatus&) = delete;
  HostStatus& operator=(const HostStatus&) = delete;

  size_t programCount() const { return mPrograms.size(); }
  const std::string& programName(size_t program) const { return mPrograms[program]->name; }

  // playing: its play() returned 0.
  void addReceiver(size_t program, const ReceiverCheck* check, bool playing);
  void frameArrived(size_t program, int64_t nowNs) {
    mPrograms[program]->lastFrameNs.store(nowNs, std::memory_order_relaxed);
  }

  // Live output of a program.
  void liveClientJoined(size_t program) { mPrograms[program]->liveClients.fetch_add(1, std::memory_order_relaxed); }
  void liveClientLeft(size_t program, bool cut) {
    mPrograms[program]->liveClients.fetch_sub(1, std::memory_order_relaxed);
    if (cut) mPrograms[program]->liveCut.fetch_add(1, std::memory_order_relaxed);
  }
  void liveBytesSent(size_t program, uint64_t bytes) {
    mPrograms[program]->liveBytes.fetch_add(bytes, std::memory_order_relaxed);
  }

  std::string metrics(int64_t nowNs) const;
  nlohmann::json status(int64_t nowNs) const;
  std::string page(int64_t nowNs) const;
  // The programs that do not deliver, by name; empty when all do.
  std::vector<std::string> notDelivering(int64_t nowNs) const;

 private:
  struct Program {
    std::string name;
    std::vector<const ReceiverCheck*> checks;  // guarded by mLock; the playing ones
    std::atomic<int64_t> lastFrameNs{0};       // 0: never
    std::atomic<int64_t> liveClients{0};
    std::atomic<uint64_t> liveCut{0};
    std::atomic<uint64_t> liveBytes{0};
  };

  // One program's figures at one moment.
  struct Snapshot {
    std::string name;
    uint64_t receivers = 0, frames = 0, bytes = 0, drops = 0, profiles = 0, profileChanges = 0;
    std::vector<uint64_t> latency;  // Histogram buckets, merged
    int64_t lastFrameAgeNs = -1;    // -1: never
    bool delivering = false;
    int64_t liveClients = 0;
    uint64_t liveCut = 0, liveBytes = 0;
  };

  std::vector<Snapshot> snapshot(int64_t nowNs) const;

  const bool mStamped;
  const int64_t mStartNs;
  std::vector<std::unique_ptr<Program>> mPrograms;  // the list is constant; see Program
  mutable Mutex<std::mutex> mLock;
};

}  // namespace tools
