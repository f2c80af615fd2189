// The transport checks of an MPEG-TS input: bytes in, counters out, with
// the clock the test gives.

#include "tools/agent/TsChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using tools::agent::TsChecks;
using tools::agent::TsCounters;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVideoPid = 0x100;
// The PID that pat() names by default and pmt() sends on; the two must agree, or the checks would
// look for the PMT on a PID that carries none.
constexpr uint16_t kPmt = 0x1000;

enum PacketKind { kPayload, kAdaptationOnly, kDiscontinuity, kNull, kTransportError, kScrambled };

// One 188-byte packet of pid with continuity count cc.
Bytes packet(uint16_t pid, uint8_t cc, PacketKind kind = kPayload) {
  // The 0xFF fill serves as payload and stuffing. It differs from the sync byte 0x47, so no byte
  // of it can pass for the start of a packet.
  Bytes p(TsChecks::kPacketSize, 0xFF);
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((pid >> 8) & 0x1F);
  p[2] = static_cast<uint8_t>(pid & 0xFF);
  uint8_t control = 1;  // payload only
  if (kind == kAdaptationOnly) control = 2;
  if (kind == kDiscontinuity) control = 3;
  // The control bits take the upper half of the byte and the count the lower: payload with cc 5
  // gives 0x15, adaptation only 0x25. The mask lets callers pass a count past 15, which wraps.
  p[3] = static_cast<uint8_t>(control << 4 | (cc & 0x0F));
  if (kind == kAdaptationOnly || kind == kDiscontinuity) {
    // Byte 4 is the length of the adaptation field after it. 183 fills the packet to its end (5 +
    // 183 = 188); 173 leaves 10 bytes of payload behind the field, as control 3 promises. The 0x80
    // in byte 5 is the discontinuity indicator.
    p[4] = 183 - (kind == kDiscontinuity ? 10 : 0);
    p[5] = kind == kDiscontinuity ? 0x80 : 0x00;
  }
  // Overwrites the caller's PID with 0x1FFF, the null PID, so whatever pid was passed no longer
  // matters.
  if (kind == kNull) p[1] = 0x1F, p[2] = 0xFF;
  if (kind == kTransportError) p[1] |= 0x80;
  if (kind == kScrambled) p[3] |= 0x80;
  return p;
}

// A section starting in one packet: the pointer field, then the section.
Bytes section(uint16_t pid, uint8_t cc, const Bytes& body, PacketKind kind = kPayload) {
  Bytes p = packet(pid, cc, kind);
  // Sets the payload unit start bit. The pointer field of 0 then says that the section begins in
  // the very next byte, which is why the body is copied to offset 5. A body may hold at most 183
  // bytes.
  p[1] |= 0x40;
  p[4] = 0;
  std::copy(body.begin(), body.end(), p.begin() + 5);
  return p;
}

// A PAT naming one program's PMT PID; the CRC is not checked.
Bytes pat(uint8_t cc, uint16_t pmtPid = kPmt, uint8_t table = 0x00) {
  // The length 13 counts what follows it: 5 bytes of header, 4 for the one program entry and 4 in
  // the place of the CRC. The PMT PID is split over two bytes under three reserved bits, so 0x1000
  // becomes 0xF0, 0x00. Another table id makes a section that doesn't belong on PID 0.
  return section(0, cc, {table, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, static_cast<uint8_t>(0xE0 | pmtPid >> 8),
                         static_cast<uint8_t>(pmtPid & 0xFF), 0, 0, 0, 0});
}
// Names 0x100 as the PCR PID, the same as kVideoPid, and lists no streams; the tests only need the
// table to arrive.
Bytes pmt(uint8_t cc) { return section(kPmt, cc, {0x02, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0xE1, 0, 0xF0, 0, 0, 0, 0, 0}); }

// One packet for each count, in the order given, so a lost packet is written by leaving its number
// out: {0, 1, 3, 4} lacks packet 2.
Bytes run(uint16_t pid, const std::vector<int>& counts, PacketKind kind = kPayload) {
  Bytes all;
  for (const int cc : counts) {
    const Bytes p = packet(pid, static_cast<uint8_t>(cc), kind);
    all.insert(all.end(), p.begin(), p.end());
  }
  return all;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A PID without an entry gives UINT64_MAX and not 0, so an expected 0 also proves that the PID was
// counted at all.
uint64_t errorsOf(const TsCounters& c, uint16_t pid) {
  const auto it = c.continuityErrorsByPid.find(pid);
  return it == c.continuityErrorsByPid.end() ? UINT64_MAX : it->second;
}

// 5 packets of another PID first, so that sync is had before the case.
Bytes synced(const Bytes& bytes) { return run(0x200, {0, 1, 2, 3, 4}) + bytes; }

struct ContinuityCase {
  const char* name;
  Bytes bytes;
  uint64_t errors;  // on kVideoPid
};

// Each jump counts once against the packet just before it. Out of order, 0, 2, 1, 3 has three: 2
// after 0, 1 after 2 and 3 after 1. An adaptation-only packet 5 after 4 is one error, but 6 then
// follows 5 and adds none.
TEST(TsChecksTest, ContinuityCounts) {
  const ContinuityCase cases[] = {
      {"in order, wrapping", run(kVideoPid, {13, 14, 15, 0, 1, 2}), 0},
      {"a dropped packet", run(kVideoPid, {0, 1, 3, 4}), 1},
      {"two dropped apart", run(kVideoPid, {0, 2, 3, 5}), 2},
      {"a duplicate is allowed", run(kVideoPid, {0, 1, 1, 2}), 0},
      {"a second duplicate is not", run(kVideoPid, {0, 1, 1, 1, 2}), 1},
      {"out of order", run(kVideoPid, {0, 2, 1, 3}), 3},
      {"adaptation only keeps the count",
       run(kVideoPid, {4}) + run(kVideoPid, {4, 4}, kAdaptationOnly) + run(kVideoPid, {5}), 0},
      {"adaptation only must not count up", run(kVideoPid, {4}) + run(kVideoPid, {5}, kAdaptationOnly) + run(kVideoPid, {6}),
       1},
      {"the discontinuity indicator allows a jump", run(kVideoPid, {0, 1}) + run(kVideoPid, {9}, kDiscontinuity) +
                                                        run(kVideoPid, {10}),
       0},
      {"null packets and flagged ones are not counted",
       run(kVideoPid, {0, 1}) + run(kVideoPid, {7}, kNull) + run(kVideoPid, {9}, kTransportError) + run(kVideoPid, {2}), 0},
  };
  for (const ContinuityCase& c : cases) {
    TsChecks checks;
    const Bytes bytes = synced(c.bytes);
    checks.feed(bytes.data(), bytes.size(), 0);
    EXPECT_EQ(errorsOf(checks.counters(), kVideoPid), c.errors) << c.name;
    EXPECT_EQ(checks.counters().continuityErrors, c.errors) << c.name;
    EXPECT_EQ(errorsOf(checks.counters(), 0x200), 0u) << c.name;
    EXPECT_EQ(checks.counters().syncLosses, 0u) << c.name;

    // The same bytes in odd pieces count the same.
    TsChecks pieces;
    // 188 is no multiple of 7, so packets and even their headers are split between calls; feed()
    // has to carry the rest over to the next call. The last piece is cut to what is left.
    for (size_t at = 0; at < bytes.size(); at += 7) {
      pieces.feed(bytes.data() + at, std::min<size_t>(7, bytes.size() - at), 0);
    }
    EXPECT_EQ(pieces.counters().continuityErrors, c.errors) << c.name << ", in pieces";
    EXPECT_EQ(pieces.counters().packets, checks.counters().packets) << c.name << ", in pieces";
  }
}

struct SyncCase {
  const char* name;
  Bytes bytes;
  bool inSync;
  uint64_t losses, byteErrors, packets;
};

Bytes broken(Bytes p) {
  p[0] = 0x46;
  return p;
}

// Packets count only while in sync, but the five that bring it count too: five good ones give 5,
// four give 0. A packet with a bad sync byte is left out, so five good, one bad and one good make
// 6.
TEST(TsChecksTest, SyncIsAcquiredAfterFiveAndLostAfterTwo) {
  const Bytes five = run(kVideoPid, {0, 1, 2, 3, 4});
  const Bytes four = run(kVideoPid, {0, 1, 2, 3});
  // Shorter than a packet, so the byte 188 after each of these falls into the 0xFF payload of the
  // packet that follows the junk, and no false sync can build up.
  const Bytes junk(100, 0x47);  // sync bytes, but not 188 apart
  const SyncCase cases[] = {
      {"four packets are not enough", four, false, 0, 0, 0},
      {"five are", five, true, 0, 0, 5},
      {"after junk", Bytes(77, 0x00) + five, true, 0, 0, 5},
      {"one bad sync byte is an error, not a loss", five + broken(packet(kVideoPid, 5)) + run(kVideoPid, {6}), true, 0, 1, 6},
      {"two in a row lose sync", five + broken(packet(kVideoPid, 5)) + broken(packet(kVideoPid, 6)) + four, false, 1, 2, 5},
      {"and five good ones take it again",
       five + broken(packet(kVideoPid, 5)) + broken(packet(kVideoPid, 6)) + junk + run(kVideoPid, {7, 8, 9, 10, 11}), true, 1,
       2, 10},
      {"bad bytes in a gap of sync count once", five + broken(packet(kVideoPid, 5)) + broken(packet(kVideoPid, 6)) +
                                                    broken(packet(kVideoPid, 7)) + broken(packet(kVideoPid, 8)),
       false, 1, 2, 5},
  };
  for (const SyncCase& c : cases) {
    TsChecks checks;
    checks.feed(c.bytes.data(), c.bytes.size(), 0);
    const TsCounters& got = checks.counters();
    EXPECT_EQ(got.inSync, c.inSync) << c.name;
    EXPECT_EQ(got.syncLosses, c.losses) << c.name;
    EXPECT_EQ(got.syncByteErrors, c.byteErrors) << c.name;
    EXPECT_EQ(got.packets, c.packets) << c.name;
  }
}

TEST(TsChecksTest, ContinuityStartsOverAfterASyncGap) {
  TsChecks checks;
  // The count stands at 4 before the gap and resumes at 12. Compared across the gap that would be
  // an error; the last five packets are just enough to regain sync.
  const Bytes bytes = run(kVideoPid, {0, 1, 2, 3, 4}) + broken(packet(kVideoPid, 5)) + broken(packet(kVideoPid, 6)) +
                      run(kVideoPid, {12, 13, 14, 15, 0});
  checks.feed(bytes.data(), bytes.size(), 0);
  EXPECT_TRUE(checks.counters().inSync);
  EXPECT_EQ(checks.counters().continuityErrors, 0u);
}

struct TableCase {
  const char* name;
  std::vector<Bytes> ticks;  // one feed each, 100 ms apart
  uint64_t patErrors, pmtErrors;
};

// Gaps are counted per elapsed half second: the tables stop at 0.5 s and return at 1.8 s, and that
// 1.3 s holds two errors. Without any PAT no PMT PID is known, so PMT errors stay 0. A wrong table
// or a scrambled packet on PID 0 is an error each time, without waiting.
TEST(TsChecksTest, TablesMissingForMoreThanHalfASecond) {
  const auto every = [](int n, const std::function<Bytes(int)>& make) {
    std::vector<Bytes> out;
    for (int i = 0; i < n; ++i) out.push_back(make(i));
    return out;
  };
  const auto video = [](int i) { return run(kVideoPid, {i & 15}); };
  const auto both = [](int i) { return pat(static_cast<uint8_t>(i)) + pmt(static_cast<uint8_t>(i)); };
  const auto join = [](std::vector<Bytes> a, const std::vector<Bytes>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const TableCase cases[] = {
      {"both every 100 ms", every(20, [&](int i) { return synced(both(i)); }), 0, 0},
      {"no PAT at all: one error each 0.5 s", every(12, [&](int i) { return synced(video(i)); }), 2, 0},
      {"a 1.2 s gap of both", join(every(5, both), join(every(12, video), every(3, [&](int i) { return both(i + 5); }))),
       2, 2},
      {"the PMT alone missing", join(every(3, both), every(13, [&](int i) { return pat(static_cast<uint8_t>(i + 3)); })),
       0, 2},
      {"another table on PID 0", every(3, [&](int i) { return both(i) + pat(static_cast<uint8_t>(i + 8), kPmt, 0x42); }),
       3, 0},
      {"PID 0 scrambled", every(2, [&](int i) { return both(i) + section(0, static_cast<uint8_t>(i + 9), {0}, kScrambled); }),
       2, 0},
  };
  for (const TableCase& c : cases) {
    TsChecks checks;
    // Sync is gained at time 0, so the tables of the first tick, at 100 ms, are read as they come
    // rather than held back until five packets have passed.
    const Bytes start = synced({});
    checks.feed(start.data(), start.size(), 0);
    int64_t now = 0;
    for (const Bytes& tick : c.ticks) {
      now += 100000000;
      checks.feed(tick.data(), tick.size(), now);
    }
    EXPECT_EQ(checks.counters().patErrors, c.patErrors) << c.name;
    EXPECT_EQ(checks.counters().pmtErrors, c.pmtErrors) << c.name;
  }
}

TEST(TsChecksTest, ARestartForgetsTheStateButKeepsTheCounts) {
  TsChecks checks;
  // The jump from 2 to 4 makes the one error that must survive both restarts.
  const Bytes first = run(kVideoPid, {0, 1, 2, 4, 5});
  checks.feed(first.data(), first.size(), 0);
  ASSERT_EQ(checks.counters().continuityErrors, 1u);
  checks.restart();
  EXPECT_FALSE(checks.counters().inSync);
  // Another source's counts, and half a packet left from before: no errors.
  const Bytes second = Bytes(94, 0x47) + run(kVideoPid, {9, 10, 11, 12, 13});
  // Half a packet is left waiting when the second restart comes. If it were kept, the next feed
  // would start in the middle of a packet.
  checks.feed(second.data(), 94, 1000000000);
  checks.restart();
  checks.feed(second.data() + 94, second.size() - 94, 2000000000);
  EXPECT_TRUE(checks.counters().inSync);
  // Still the one error from before: 9 isn't compared with the 5 of the first source. The 2 s that
  // passed without a PAT don't count either, since the restart also starts that wait over.
  EXPECT_EQ(checks.counters().continuityErrors, 1u);
  EXPECT_EQ(checks.counters().patErrors, 0u);
}

}  // namespace
