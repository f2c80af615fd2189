// The host's checks are the oracle of the end-to-end runs, so they must
// catch every fault they are meant to: fed flows built here from the same
// media objects the plug-in hands out.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "media/LongFormatMediaStream.h"
#include "media/MediaFrame.h"
#include "media/ProgramProfile.h"
#include "media/ShortFormatMediaStream.h"
#include "tools/common/SyntheticFrame.h"
#include "tools/host/Histogram.h"
#include "tools/host/ReceiverCheck.h"
#include "support/Releaser.h"

namespace {

using Pelvane::Ortolan::LongFormatMediaStream;
using Pelvane::Ortolan::MediaFrame;
using Pelvane::Ortolan::ProgramProfile;
using Pelvane::Ortolan::ShortFormatMediaStream;
using tools::ReceiverCheck;

// Every check below is built with this id, and a kWrongId frame arrives with 8 instead.
constexpr uint32_t kRequestId = 7;
constexpr uint32_t kVideo = 0;
// The two stream numbers differ only in their lowest bit, which lets makeFrame turn one into the
// other with an exclusive or.
constexpr uint32_t kAudio = 1;

using testhost::Releaser;
using FramePtr = std::unique_ptr<MediaFrame, Releaser>;
using ProfilePtr = std::unique_ptr<ProgramProfile, Releaser>;

// Video on stream 0 (main type 0), audio on stream 1 (main type 1).
ProfilePtr makeProfile() {
  // The local references to both streams are released once the profile has them, so the caller has
  // only the profile to release, and ProfilePtr does that.
  ProfilePtr profile(new ProgramProfile);
  LongFormatMediaStream* video = new LongFormatMediaStream;
  video->SetMainType(0);
  video->SetStreamNum(kVideo);
  ShortFormatMediaStream* audio = new ShortFormatMediaStream;
  audio->SetMainType(1);
  audio->SetStreamNum(kAudio);
  profile->AddStream(video);
  profile->AddStream(audio);
  video->Release();
  audio->Release();
  return profile;
}

// makeFrame acts on kCorrupt, kMislabel and kMedia while it builds the frame; feed acts on
// kProfile and kWrongId, which change the call and not the bytes.
enum class Kind {
  kProfile,
  kFrame,      // a synthetic frame
  kCorrupt,    // a synthetic frame with one pattern byte changed
  kMislabel,   // synthetic data of `stream` in a frame of the other stream
  kMedia,      // data without the synthetic magic
  kWrongId,    // a synthetic frame delivered with another request id
};

// The epoch and sequence go into the synthetic data, while key becomes the frame's flag. A profile
// event leaves all of these at their defaults.
struct Event {
  Kind kind;
  uint32_t stream = kVideo;
  uint32_t epoch = 1;
  uint64_t sequence = 0;
  bool key = false;
};

Event P() { return {Kind::kProfile}; }
Event V(uint64_t sequence, bool key = false, uint32_t epoch = 1) { return {Kind::kFrame, kVideo, epoch, sequence, key}; }
Event A(uint64_t sequence, uint32_t epoch = 1) { return {Kind::kFrame, kAudio, epoch, sequence, true}; }
// Changes the kind alone: With(Kind::kMislabel, A(0)) still has stream 1, sequence 0 and epoch 1.
Event With(Kind kind, Event event) {
  event.kind = kind;
  return event;
}

// aux is the send time that the stamped tests compare with the play time; feed leaves it 0.
FramePtr makeFrame(const Event& event, int64_t aux = 0) {
  FramePtr frame(new MediaFrame);
  const uint32_t size = 64;
  uint8_t* data = frame->Allocate(size);
  // The event's epoch and sequence are not written in this branch, so a media flow gives the check
  // no numbers to find gaps or repeats in.
  if (event.kind == Kind::kMedia) {
    const uint8_t annexB[] = {0, 0, 0, 1, 0x65};
    std::copy(annexB, annexB + sizeof annexB, data);
  } else {
    tools::writeSyntheticFrame(data, size, {event.epoch, event.sequence, event.stream});
    // A single flipped bit has to be enough for a checksum error.
    if (event.kind == Kind::kCorrupt) data[30] ^= 0x01;
  }
  // Only the label changes: A(0) mislabelled has data that says stream 1 in a frame that says
  // stream 0, which must count as a checksum error.
  const uint32_t streamNum = event.kind == Kind::kMislabel ? event.stream ^ 1u : event.stream;
  frame->SetStreamNum(streamNum);
  frame->SetFlags(event.key ? 1u : 0u);
  frame->SetAux64(aux);
  return frame;
}

// Plays the events on a made-up clock, the first at 2000 and each next one 1000 later, so results
// never depend on real time. Each profile or frame is released at the end of its turn, after the
// call that took it.
void feed(ReceiverCheck& check, const std::vector<Event>& events) {
  int64_t now = 1000;
  for (const Event& event : events) {
    now += 1000;
    if (event.kind == Kind::kProfile) {
      ProfilePtr profile = makeProfile();
      check.onProgram(profile.get(), kRequestId, now);
      continue;
    }
    FramePtr frame = makeFrame(event);
    check.onFrame(frame.get(), event.kind == Kind::kWrongId ? kRequestId + 1 : kRequestId, now);
  }
}

struct FlowCase {
  const char* name;
  std::vector<Event> events;
  // Drops alone do not fail a receiver, but a flow with no frame does, even with every tally at 0.
  bool passes;
  // Counted per stream from the sequence numbers: video 6 then 9 is two, audio 3 then 5 is one,
  // three in all. The first flow may start at any number, but a later one counts from 0, so
  // starting at 3 is three drops.
  uint64_t drops;
  // A late frame does not move the expected number back: for 0, 2, 1, 3 the 2 is one drop, the 1
  // is one reorder, and the 3 follows the 2 with no further drop.
  uint64_t reorders;
  uint64_t checksumErrors;
  uint64_t flowErrors;
  // Follows profiles that got frames, not epochs: two epochs after one profile are one flow, and a
  // profile with no frame is none.
  uint64_t flows;
};

// GoogleTest finds this overload by the type's namespace and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const FlowCase& c, std::ostream* out) { *out << c.name; }

class HostReceiverCheckFlows : public ::testing::TestWithParam<FlowCase> {};

TEST_P(HostReceiverCheckFlows, TalliesAndVerdict) {
  const FlowCase& c = GetParam();
  ReceiverCheck check(kRequestId, false, false);
  feed(check, c.events);
  EXPECT_EQ(check.passed(), c.passes) << check.failure();
  // The failure text must be empty exactly when the verdict is a pass.
  EXPECT_EQ(check.failure().empty(), c.passes);
  EXPECT_EQ(check.drops(), c.drops);
  EXPECT_EQ(check.reorders(), c.reorders);
  EXPECT_EQ(check.checksumErrors(), c.checksumErrors);
  EXPECT_EQ(check.flowErrors(), c.flowErrors);
  EXPECT_EQ(check.flows(), c.flows);
}

// clang-format off
const FlowCase kFlowCases[] = {
    {"InOrder", {P(), V(0, true), A(0), V(1), A(1), V(2)}, true, 0, 0, 0, 0, 1},
    {"StartsAnywhereInTheFirstFlow", {P(), V(50, true), A(99), V(51)}, true, 0, 0, 0, 0, 1},
    {"GapsAreDrops", {P(), V(5, true), V(6), V(9), A(3), A(5)}, true, 3, 0, 0, 0, 1},
    {"RepeatIsReorder", {P(), V(0, true), V(1), V(1)}, false, 0, 1, 0, 0, 1},
    {"DecreaseIsReorder", {P(), V(0, true), V(2), V(1), V(3)}, false, 1, 1, 0, 0, 1},
    {"StreamsAreIndependent", {P(), V(0, true), A(7), V(1), A(8)}, true, 0, 0, 0, 0, 1},
    {"BadPattern", {P(), V(0, true), With(Kind::kCorrupt, V(1))}, false, 0, 0, 1, 0, 1},
    {"DataOfAnotherStream", {P(), V(0, true), With(Kind::kMislabel, A(0))}, false, 0, 0, 1, 0, 1},
    {"FrameBeforeProfile", {V(0, true), P(), V(1)}, false, 0, 0, 0, 1, 1},
    {"FirstFrameAudio", {P(), A(0), V(0, true)}, false, 0, 0, 0, 1, 1},
    {"FirstFrameNotKey", {P(), V(1), V(2)}, false, 0, 0, 0, 1, 1},
    {"WrongRequestId", {P(), V(0, true), With(Kind::kWrongId, V(1))}, false, 0, 0, 0, 1, 1},
    {"NewFlowAfterReconnection", {P(), V(10, true), A(20), V(11), P(), V(0, true, 2), A(0, 2), V(1, false, 2)},
     true, 0, 0, 0, 0, 2},
    {"LaterFlowMissingItsStart", {P(), V(10, true), P(), V(3, false, 2), A(0, 2)}, true, 3, 0, 0, 0, 2},
    {"EarlierEpochComesBack", {P(), V(0, true, 1), V(0, true, 2), V(1, false, 1)}, false, 0, 1, 0, 0, 1},
    // A receiver that joins after a reconnection gets the new profile, then
    // the cache: frames of the old flow followed by the new one.
    {"CacheSpansTwoFlows", {P(), V(10, true, 1), V(11, false, 1), V(0, true, 2), A(0, 2)}, true, 0, 0, 0, 0, 1},
    {"MediaFlow", {P(), With(Kind::kMedia, V(0, true)), With(Kind::kMedia, A(0)), With(Kind::kMedia, V(1))},
     true, 0, 0, 0, 0, 1},
    {"SyntheticInMediaFlow", {P(), With(Kind::kMedia, V(0, true)), V(1)}, false, 0, 0, 1, 0, 1},
    {"ProfileOnly", {P()}, false, 0, 0, 0, 0, 0},
    {"Nothing", {}, false, 0, 0, 0, 0, 0},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Host, HostReceiverCheckFlows, ::testing::ValuesIn(kFlowCases),
                         [](const ::testing::TestParamInfo<FlowCase>& info) { return info.param.name; });

// With the drop policy's promise checked: video that skips frames must go on
// at a key frame; audio may skip anywhere.
TEST(HostReceiverCheck, VideoGapMustEndAtAKeyFrameWhenRequired) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool passes;
    uint64_t drops;
  };
  const Case cases[] = {
      {"GapEndsAtKey", {P(), V(0, true), V(1), V(4, true), V(5)}, true, 2},
      {"GapEndsMidGroup", {P(), V(0, true), V(1), V(4), V(5)}, false, 2},
      {"AudioGapAnywhere", {P(), V(0, true), A(0), A(3), V(1)}, true, 2},
      {"NoGap", {P(), V(0, true), V(1), V(2)}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverCheck check(kRequestId, false, false);
    // Must be set before the first frame is fed. Without it a gap that ends at an ordinary video
    // frame passes, as GapsAreDrops shows.
    check.requireKeyAfterVideoGap();
    feed(check, c.events);
    EXPECT_EQ(check.passed(), c.passes) << check.failure();
    // The rule changes the verdict and not the count: 1 then 4 is two drops whether or not the 4
    // is a key frame.
    EXPECT_EQ(check.drops(), c.drops);
  }
}

TEST(HostReceiverCheck, ProfileWithoutVideoStreamFails) {
  ReceiverCheck check(kRequestId, false, false);
  ProfilePtr profile(new ProgramProfile);
  ShortFormatMediaStream* audio = new ShortFormatMediaStream;
  audio->SetMainType(1);
  profile->AddStream(audio);
  audio->Release();
  check.onProgram(profile.get(), kRequestId, 1);
  // The profile alone raises the error; no frame has to arrive first.
  EXPECT_EQ(check.flowErrors(), 1u);
  EXPECT_FALSE(check.passed());
}

TEST(HostReceiverCheck, ZapAndLatencyComeFromTheClockAndTheStamp) {
  ReceiverCheck check(kRequestId, true, false);
  check.played(1000000);
  ProfilePtr profile = makeProfile();
  check.onProgram(profile.get(), kRequestId, 2000000);
  // The first frame comes from the channel's cache, sent before the play:
  // it counts for the zap time but not for the latency.
  FramePtr cached = makeFrame(V(0, true), 500000);
  check.onFrame(cached.get(), kRequestId, 4000000);
  FramePtr first = makeFrame(V(1), 2500000);
  check.onFrame(first.get(), kRequestId, 4000000);
  FramePtr second = makeFrame(V(2), 4000000);
  check.onFrame(second.get(), kRequestId, 4000000 + 100000);
  // Measured from the play to the first frame, 4000000 - 1000000, and not to the profile, which
  // would give 1000000.
  EXPECT_EQ(check.zapNs(), 3000000);
  std::vector<uint64_t> latency;
  check.latency().addTo(latency);
  // Three frames arrived, but the cached one, stamped 500000 before the play at 1000000, is left
  // out.
  EXPECT_EQ(tools::Histogram::total(latency), 2u);
  const double low = static_cast<double>(tools::Histogram::percentile(latency, 0.01));
  const double high = static_cast<double>(tools::Histogram::percentile(latency, 1.0));
  // The latencies are 4100000 - 4000000 = 100000 and 4000000 - 2500000 = 1500000. The histogram
  // keeps buckets rather than exact values, hence the allowance of a sixteenth.
  EXPECT_NEAR(low, 100000.0, 100000.0 / 16);
  EXPECT_NEAR(high, 1500000.0, 1500000.0 / 16);
  EXPECT_TRUE(check.passed()) << check.failure();
}

// A late receiver proves its start came from the channel's cache by a
// first frame sent before its play.
TEST(HostReceiverCheck, LateReceiverMustStartFromTheCache) {
  struct Case {
    int64_t firstAux;
    bool passes;
  };
  // With the play at 1000, a stamp of 900 passes and one equal to the play time already fails. A
  // stamp of 0 fails too, although it is below 1000.
  for (const Case& c : {Case{900, true}, Case{1000, false}, Case{1500, false}, Case{0, false}}) {
    ReceiverCheck check(kRequestId, true, true);
    check.played(1000);
    ProfilePtr profile = makeProfile();
    check.onProgram(profile.get(), kRequestId, 1100);
    FramePtr frame = makeFrame(V(0, true), c.firstAux);
    check.onFrame(frame.get(), kRequestId, 2000);
    EXPECT_EQ(check.passed(), c.passes) << "first frame stamped " << c.firstAux;
  }
}

TEST(HostHistogram, BucketsKeepValuesWithinASixteenth) {
  for (uint64_t value : {0ull, 1ull, 15ull, 16ull, 17ull, 1000ull, 123456ull, 999999999ull, 1ull << 40}) {
    const double back = static_cast<double>(tools::Histogram::valueOf(tools::Histogram::indexOf(value)));
    // The extra 0.5 matters for small values, where a sixteenth is less than one: 0 may be off by
    // 0.5 at most, and 1000 by 63.
    EXPECT_NEAR(back, static_cast<double>(value), static_cast<double>(value) / 16 + 0.5) << value;
  }
  // The largest 64-bit value must land in the last bucket, so no value can index past the counts.
  EXPECT_EQ(tools::Histogram::indexOf(~0ull), tools::Histogram::kBuckets - 1);
}

TEST(HostHistogram, PercentilesOfAUniformSpread) {
  tools::Histogram histogram;
  // Records 1000 to 10000000 in equal steps, which puts the median at 5000000 and the 99th
  // percentile at 9900000.
  for (uint64_t us = 1; us <= 10000; ++us) histogram.record(us * 1000);
  std::vector<uint64_t> counts;
  // The vector is still empty here, so addTo has to give it its size.
  histogram.addTo(counts);
  EXPECT_EQ(tools::Histogram::total(counts), 10000u);
  EXPECT_NEAR(static_cast<double>(tools::Histogram::percentile(counts, 0.50)), 5e6, 5e6 / 16);
  EXPECT_NEAR(static_cast<double>(tools::Histogram::percentile(counts, 0.99)), 9.9e6, 9.9e6 / 16);
  std::vector<uint64_t> none;
  // With nothing recorded a percentile is 0, even from a vector that has no buckets at all.
  EXPECT_EQ(tools::Histogram::percentile(none, 0.5), 0u);
}

}  // namespace
