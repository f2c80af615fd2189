/*
 * Counts transport stream faults straight from raw bytes. feed() passes each piece to scan(),
 * which finds where packets begin and hands them to packet(). That checks the continuity count and
 * resets the PAT and PMT clocks, while readPat() keeps the set of PMT PIDs being timed. Once a
 * piece is scanned, checkTables() holds the clocks against the time the caller gave.
 */
#include "TsChecks.h"

#include <cstring>
#include <set>

namespace tools {
namespace agent {
namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr uint16_t kNullPid = 0x1FFF;
// A PID has 13 bits, so 8192 entries let a masked PID index mPids without a bounds check.
constexpr size_t kPidCount = 8192;
constexpr uint8_t kPatTable = 0x00;
constexpr uint8_t kPmtTable = 0x02;
constexpr uint8_t kStuffingTable = 0xFF;

}  // namespace

TsChecks::TsChecks() : mPids(kPidCount) {}

void TsChecks::restart() {
  mCarry.clear();
  mCounters.inSync = false;
  mBadInRow = 0;
  // Clears the pmt flags too, and mPmts with them: a PID has its flag set exactly while it has a
  // clock there.
  for (PidState& state : mPids) state = PidState();
  mPmts.clear();
  mTablesRunning = false;
}

void TsChecks::feed(const uint8_t* data, size_t size, int64_t nowNs) {
  if (mCarry.empty()) {
    // The usual case: whole packets, scanned where they lie.
    const size_t used = scan(data, size, nowNs);
    mCarry.assign(data + used, data + size);
  } else {
    // The leftover must come first, since a packet may begin in it and end in the new bytes.
    mCarry.insert(mCarry.end(), data, data + size);
    const size_t used = scan(mCarry.data(), mCarry.size(), nowNs);
    mCarry.erase(mCarry.begin(), mCarry.begin() + static_cast<std::ptrdiff_t>(used));
  }
  checkTables(nowNs);
}

size_t TsChecks::scan(const uint8_t* data, size_t size, int64_t nowNs) {
  // 4 * 188 + 1 = 753 bytes: the fifth sync byte lies at offset 752, so the hunt can test all five
  // without reading past the end.
  constexpr size_t kHuntSpan = (kSyncToAcquire - 1) * kPacketSize + 1;
  size_t at = 0;
  for (;;) {
    if (mCounters.inSync) {
      if (size - at < kPacketSize) return at;
      if (data[at] == kSyncByte) {
        mBadInRow = 0;
        packet(data + at, nowNs);
        at += kPacketSize;
        continue;
      }
      ++mCounters.syncByteErrors;
      // The first bad packet is skipped whole, keeping the grid; the second in a row drops sync,
      // and the hunt resumes one byte further on.
      if (++mBadInRow >= kSyncToLose) {
        mCounters.inSync = false;
        ++mCounters.syncLosses;
        mBadInRow = 0;
        ++at;
      } else {
        at += kPacketSize;
      }
      continue;
    }
    if (size - at < kHuntSpan) return at;
    if (data[at] != kSyncByte) {
      const void* next = std::memchr(data + at + 1, kSyncByte, size - at - 1);
      // With no sync byte in the rest, all of it is consumed and nothing is carried over.
      at = next == nullptr ? size : static_cast<size_t>(static_cast<const uint8_t*>(next) - data);
      continue;
    }
    bool found = true;
    for (int k = 1; k < kSyncToAcquire && found; ++k) found = data[at + k * kPacketSize] == kSyncByte;
    if (!found) {
      ++at;
      continue;
    }
    // The position stays put, so the next turn takes these same bytes as the first packet in sync.
    mCounters.inSync = true;
    mBadInRow = 0;
    // Counts before the gap say nothing about the packets after it.
    for (PidState& state : mPids) {
      state.seen = false;
      state.duplicate = false;
    }
    // The tables are timed while in sync only: a sync loss is its own error.
    mTablesRunning = true;
    mPatSinceNs = nowNs;
    for (auto& [pid, clock] : mPmts) clock.sinceNs = nowNs;
  }
}

void TsChecks::packet(const uint8_t* p, int64_t nowNs) {
  ++mCounters.packets;
  // A transport error flag: nothing in the header can be trusted.
  if ((p[1] & 0x80) != 0) return;
  const uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
  if (pid == kNullPid) return;
  const bool unitStart = (p[1] & 0x40) != 0;
  const bool scrambled = (p[3] >> 6) != 0;
  const int control = (p[3] >> 4) & 3;
  if (control == 0) return;  // reserved: decoders discard such a packet
  const uint8_t cc = p[3] & 0x0F;
  size_t payload = 4;
  bool discontinuity = false;
  if ((control & 2) != 0) {
    const uint8_t length = p[4];
    // At most 183 bytes fit behind the length byte; exactly 183 puts payload at 188, the packet's
    // end.
    if (length > kPacketSize - 5) return;
    discontinuity = length > 0 && (p[5] & 0x80) != 0;
    payload = 5 + length;
  }
  const bool countsUp = (control & 1) != 0;

  PidState& state = mPids[pid];
  bool error = false;
  if (!state.seen) {
    state.seen = true;
    state.duplicate = false;
    // Lists the PID with 0 errors; emplace leaves an existing total alone when the PID is seen
    // anew after a sync loss.
    mCounters.continuityErrorsByPid.emplace(pid, 0);
  } else if (discontinuity) {
    state.duplicate = false;
  } else if (!countsUp) {
    error = cc != state.lastCc;
  } else if (cc == state.lastCc) {
    // Counts 5, 5, 5 give one error: the first repeat only sets the flag, the second finds it set.
    error = state.duplicate;
    state.duplicate = true;
  } else {
    // The mask wraps the count, so 0 is expected after 15.
    error = cc != ((state.lastCc + 1) & 0x0F);
    state.duplicate = false;
  }
  // Taken over even after an error, so one gap counts once and not again on the packets that
  // follow it.
  state.lastCc = cc;
  if (error) {
    ++mCounters.continuityErrors;
    ++mCounters.continuityErrorsByPid[pid];
  }

  if (pid != 0 && !state.pmt) return;
  // Stuffing stands for "no section starts here", which neither resets a clock nor counts as an
  // error.
  uint8_t table = kStuffingTable;
  size_t start = kPacketSize;
  if (unitStart && countsUp && payload < kPacketSize) {
    // The first payload byte says how many bytes to skip to the new section: with payload at 4 and
    // a value of 0, it starts at 5.
    start = payload + 1 + p[payload];
    if (start < kPacketSize) table = p[start];
  }
  if (pid == 0) {
    if (scrambled) {
      ++mCounters.patErrors;
    } else if (table == kPatTable) {
      mPatSinceNs = nowNs;
      readPat(p + start, kPacketSize - start, nowNs);
    } else if (table != kStuffingTable) {
      ++mCounters.patErrors;
    }
    return;
  }
  if (scrambled) {
    ++mCounters.pmtErrors;
  } else if (table == kPmtTable) {
    mPmts[pid].sinceNs = nowNs;
  }
}

void TsChecks::readPat(const uint8_t* section, size_t size, int64_t nowNs) {
  if (size < 12) return;
  const size_t length = static_cast<size_t>((section[1] & 0x0F) << 8 | section[2]);
  // A PAT that goes on in the next packet: its programs are left as they were.
  if (length < 9 || 3 + length > size) return;
  const bool whole = section[6] == 0 && section[7] == 0;  // section 0 of 0
  std::set<uint16_t> pids;
  // Stops before the CRC. A length of 13 puts the CRC at 12, so the one entry at 8 is read and the
  // loop ends.
  for (size_t at = 8; at + 4 <= 3 + length - 4; at += 4) {
    const uint16_t program = static_cast<uint16_t>(section[at] << 8 | section[at + 1]);
    if (program == 0) continue;  // the network information table's PID
    pids.insert(static_cast<uint16_t>((section[at + 2] & 0x1F) << 8 | section[at + 3]));
  }
  // One section of several names only some of the programs, so only a PAT that is complete in
  // itself may remove PIDs.
  if (whole) {
    for (auto it = mPmts.begin(); it != mPmts.end();) {
      if (pids.count(it->first) == 0) {
        mPids[it->first].pmt = false;
        it = mPmts.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const uint16_t pid : pids) {
    // A PID already timed keeps its clock; otherwise each repeated PAT would hide a PMT that has
    // stopped coming.
    if (pid == 0 || pid == kNullPid || mPids[pid].pmt) continue;
    mPids[pid].pmt = true;
    mPmts[pid].sinceNs = nowNs;
  }
}

void TsChecks::checkTables(int64_t nowNs) {
  if (!mCounters.inSync || !mTablesRunning) return;
  if (nowNs - mPatSinceNs > kTableLimitNs) {
    ++mCounters.patErrors;
    // Restarting the clock makes a lasting gap count again after each further limit, not on each
    // call.
    mPatSinceNs = nowNs;
  }
  for (auto& [pid, clock] : mPmts) {
    if (nowNs - clock.sinceNs > kTableLimitNs) {
      ++mCounters.pmtErrors;
      clock.sinceNs = nowNs;
    }
  }
}

}  // namespace agent
}  // namespace tools
