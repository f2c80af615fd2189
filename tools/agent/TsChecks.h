#pragma once
// The first-priority transport checks of an MPEG-TS input, counted from its
// raw 188-byte packets as they arrive, before any demuxing: sync loss and
// sync byte errors, continuity-count errors per PID, and a PAT, or a PMT of
// a program the PAT lists, missing for longer than 0.5 s.
//
//  - Sync is acquired after 5 packets in a row start with 0x47 and lost
//    after 2 in a row do not; each lost sync counts once, each bad sync byte
//    while in sync once.
//  - The continuity count of a PID must go up by one (mod 16) from one
//    packet with payload to the next; a packet without payload keeps it; one
//    duplicate of a packet is allowed, a second is an error; the adaptation
//    field's discontinuity indicator allows any value. Null packets and
//    packets flagged with a transport error are not counted.
//  - A PAT error is a gap of more than 0.5 s between PATs (one for every
//    such 0.5 s), a section on PID 0 that is not a PAT, or PID 0 scrambled;
//    a PMT error the same for each PMT PID the last PAT named.
//
// Not thread-safe: one feeding thread, and readers that hold the same lock
// (ProgramStats does). The clock is the caller's, so that tests can drive it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace tools {
namespace agent {

struct TsCounters {
  bool inSync = false;
  uint64_t packets = 0;  // taken in sync
  uint64_t syncLosses = 0;
  uint64_t syncByteErrors = 0;
  uint64_t patErrors = 0;
  uint64_t pmtErrors = 0;
  uint64_t continuityErrors = 0;                       // all PIDs
  std::map<uint16_t, uint64_t> continuityErrorsByPid;  // every PID seen, 0 included
};

class TsChecks {
 public:
  static constexpr size_t kPacketSize = 188;
  static constexpr int kSyncToAcquire = 5;
  static constexpr int kSyncToLose = 2;
  static constexpr int64_t kTableLimitNs = 500000000;

  TsChecks();

  // Any number of bytes, in any pieces: a packet may span two calls.
  void feed(const uint8_t* data, size_t size, int64_t nowNs);
  // Another source, or the same from elsewhere (a seek): the state starts
  // over, the counts stay.
  void restart();
  const TsCounters& counters() const { return mCounters; }

 private:
  struct PidState {
    uint8_t lastCc = 0;
    bool seen = false;
    bool duplicate = false;  // the last packet repeated its predecessor's count
    bool pmt = false;        // the last PAT names it
  };
  struct PmtClock {
    int64_t sinceNs = 0;  // the last PMT, or when the PAT first named the PID
  };

  // Consumes what it can of data; returns how much.
  size_t scan(const uint8_t* data, size_t size, int64_t nowNs);
  void packet(const uint8_t* p, int64_t nowNs);
  void readPat(const uint8_t* section, size_t size, int64_t nowNs);
  void checkTables(int64_t nowNs);

  TsCounters mCounters;
  std::vector<PidState> mPids;  // by PID
  std::vector<uint8_t> mCarry;  // the start of a packet, or bytes still hunted through
  int mBadInRow = 0;
  bool mTablesRunning = false;  // the PAT clock runs from the first sync on
  int64_t mPatSinceNs = 0;
  std::map<uint16_t, PmtClock> mPmts;  // the PMT PIDs of the last PAT
};

}  // namespace agent
}  // namespace tools
