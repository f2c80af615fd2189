/*
 * Checks the profile object, which owns a list of streams and a set of text and number attributes,
 * and its byte form. FullFields describes one rich profile as wire fields and FullProfile builds
 * its counterpart through the setters, so writing and reading are each compared with bytes that
 * Serialize did not make. Reading drops the old streams first and then stores stream by stream and
 * field by field, so a fault leaves a partly filled profile. The last tests cover
 * ReadProfileMessage, which skips an eight-byte envelope and passes the rest to UnSerialize.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "iptv/IMediaStream.h"
#include "iptv/IProgram.h"
#include "media/LongFormatMediaStream.h"
#include "media/MediaTestSupport.h"
#include "media/PlainMediaStream.h"
#include "media/ProfileMessage.h"
#include "media/ProgramProfile.h"
#include "media/ShortFormatMediaStream.h"
#include "support/WireBuilder.h"

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

// Sizes with a null buffer, then writes into one with 16 spare marker bytes, which must still hold
// 0xEE afterwards.
std::vector<uint8_t> Serialized(ProgramProfile& profile) {
  uint32_t reported = 0;
  profile.Serialize(nullptr, reported);
  std::vector<uint8_t> out(reported + 16, 0xEE);
  uint32_t written = 0;
  profile.Serialize(out.data(), written);
  EXPECT_EQ(written, reported);
  for (size_t i = reported; i < out.size(); ++i) {
    EXPECT_EQ(out[i], 0xEE) << "written past the profile at " << i;
  }
  out.resize(written);
  return out;
}

// UnSerialize from an exactly-sized heap copy; returns what it printed.
std::string Read(ProgramProfile& profile, const std::vector<uint8_t>& payload) {
  auto exact = ExactCopy(payload, payload.size());
  return CapturedStdout(
      [&] { profile.UnSerialize(exact.get(), static_cast<uint32_t>(payload.size())); });
}

// Main type 0 is read as a long block and anything else as a short one, so pass a stream of type 0
// or 1. A plain stream has a null format, which would be dereferenced here.
std::vector<uint8_t> ExtraOf(const iptv::IMediaStream* stream) {
  const uint32_t type = stream->GetMainType();
  if (type == 0) {
    auto* block = static_cast<const iptv::LongFormatBlock*>(stream->GetFormat());
    // Two pointers in the braces select the vector's range constructor. A null extraData with size
    // 0 gives an empty range.
    return {block->extraData, block->extraData + block->extraSize};
  }
  auto* block = static_cast<const iptv::ShortFormatBlock*>(stream->GetFormat());
  return {block->extraData, block->extraData + block->extraSize};
}

std::vector<uint32_t> LongWords() { return {1, 2, 3, 4, 5, 6, 7, 8}; }
// Starts at 11 so that short words cannot be mistaken for the long ones, which run from 1 to 8.
std::vector<uint32_t> ShortWords() { return {11, 12, 13, 14, 15, 16}; }

// A profile with every kind of stream and every attribute set, as built on
// the wire by hand.
ProfileFields FullFields() {
  ProfileFields f;
  // Order and numbers here must match the AddStream calls in FullProfile, since the tests compare
  // the two byte for byte.
  f.records = {FormatStreamRecord(0, 0x100, 1, LongWords(), {0xA1, 0xA2, 0xA3}),
               FormatStreamRecord(1, 0x200, 2, ShortWords(), {0xB1}),
               PlainStreamRecord(3, 0x300, 3),
               FormatStreamRecord(0, 0x400, 4, LongWords(), {})};
  f.textA = "alpha";
  f.value64A = -2;
  f.value64B = 0x0102030405060708;
  f.value32A = -3;
  f.value32B = 0x7FFFFFFF;
  f.value32C = 5;
  // 0xC8 is 200 and has its top bit set, so a getter with a signed byte would give -56 and fail
  // the comparison.
  f.value8 = 0xC8;
  f.textB = "b";
  // The explicit length 3 keeps the inner NUL; built from the literal alone, the string would end
  // after the first c.
  f.textC = std::string("c\0c", 3);
  f.textD = "delta-text";
  f.value32D = 0x11223344;
  f.value64C = INT64_MIN;
  f.value64D = INT64_MAX;
  return f;
}

// Makes a profile equal to FullFields() through the setters.
Owned<ProgramProfile> FullProfile() {
  auto profile = Make<ProgramProfile>();

  // The streams made here are sources. AddStream puts its own copy into the profile, so these may
  // be released at the end of the function. The main type has to be set before AddStream, because
  // it decides which kind of stream the copy becomes.
  auto longStream = Make<LongFormatMediaStream>();
  iptv::LongFormatBlock longBlock{};
  std::vector<uint8_t> longExtra = {0xA1, 0xA2, 0xA3};
  for (int i = 0; i < 8; ++i) longBlock.words[i] = LongWords()[i];
  longBlock.extraSize = 3;
  longBlock.extraData = longExtra.data();
  longStream->SetMainType(0);
  longStream->SetParam(0x100);
  longStream->SetStreamNum(1);
  longStream->SetFormat(&longBlock);
  profile->AddStream(longStream.get());

  auto shortStream = Make<ShortFormatMediaStream>();
  iptv::ShortFormatBlock shortBlock{};
  std::vector<uint8_t> shortExtra = {0xB1};
  for (int i = 0; i < 6; ++i) shortBlock.words[i] = ShortWords()[i];
  shortBlock.extraSize = 1;
  shortBlock.extraData = shortExtra.data();
  shortStream->SetMainType(1);
  shortStream->SetParam(0x200);
  shortStream->SetStreamNum(2);
  shortStream->SetFormat(&shortBlock);
  profile->AddStream(shortStream.get());

  auto plain = Make<PlainMediaStream>();
  plain->SetMainType(3);
  plain->SetParam(0x300);
  plain->SetStreamNum(3);
  profile->AddStream(plain.get());

  auto bare = Make<LongFormatMediaStream>();
  // Reuses the block with the same words but no extra bytes. The first stream is not affected,
  // since SetFormat gave it its own copy of the block.
  longBlock.extraSize = 0;
  longBlock.extraData = nullptr;
  bare->SetMainType(0);
  bare->SetParam(0x400);
  bare->SetStreamNum(4);
  bare->SetFormat(&longBlock);
  profile->AddStream(bare.get());

  const ProfileFields f = FullFields();
  profile->SetTextA(f.textA.c_str());
  profile->SetValue64A(f.value64A);
  profile->SetValue64B(f.value64B);
  profile->SetValue32A(f.value32A);
  profile->SetValue32B(f.value32B);
  profile->SetValue32C(f.value32C);
  profile->SetValue8(f.value8);
  profile->SetTextB(f.textB.c_str());
  profile->SetTextC("c");  // a wire text may hold a NUL, a set one cannot
  profile->SetTextD(f.textD.c_str());
  profile->SetValue32D(f.value32D);
  profile->SetValue64C(f.value64C);
  profile->SetValue64D(f.value64D);
  return profile;
}

TEST(ProgramProfileTest, NewProfileIsEmpty) {
  auto profile = Make<ProgramProfile>();
  EXPECT_FALSE(profile->HasStreams());
  // An empty profile hands out an empty list and not null, while a text that was never set is
  // null.
  ASSERT_NE(profile->GetStreams(), nullptr);
  EXPECT_TRUE(profile->GetStreams()->empty());
  EXPECT_EQ(profile->GetTextA(), nullptr);
  EXPECT_EQ(profile->GetTextD(), nullptr);
  EXPECT_EQ(profile->GetValue64D(), 0);
  EXPECT_EQ(profile->GetValue8(), 0);
}

TEST(ProgramProfileTest, EmptyProfileIs69ZeroBytesAndReadsBack) {
  auto profile = Make<ProgramProfile>();
  // The 69 bytes are the stream count (4), four text lengths (16), four 64-bit values (32), four
  // 32-bit values (16) and one byte. Null texts are written as length 0.
  EXPECT_EQ(Serialized(*profile), std::vector<uint8_t>(69, 0));

  auto back = Make<ProgramProfile>();
  // Old values are planted first, because a new profile would look right even if UnSerialize
  // skipped fields that are zero.
  back->SetTextA("old");
  back->SetValue64C(9);
  EXPECT_EQ(Read(*back, std::vector<uint8_t>(69, 0)), "");
  EXPECT_FALSE(back->HasStreams());
  EXPECT_EQ(back->GetTextA(), nullptr);
  EXPECT_EQ(back->GetValue64C(), 0);
}

TEST(ProgramProfileTest, OnePlainStreamProfileIs86Bytes) {
  auto profile = Make<ProgramProfile>();
  auto plain = Make<PlainMediaStream>();
  plain->SetMainType(3);
  plain->SetParam(7);
  plain->SetStreamNum(1);
  ASSERT_NE(profile->AddStream(plain.get()), nullptr);

  // The count 1, then the 17-byte record: length 0x11, header length 0x0D, main type 3, param 7
  // and stream number 1. These 21 bytes are followed by 65 zeros for the unset attributes, 69 + 17
  // = 86 in all.
  std::vector<uint8_t> expected = {0x01, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00,
                                   0x00, 0x03, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x01};
  expected.resize(86, 0);
  EXPECT_EQ(Serialized(*profile), expected);
}

TEST(ProgramProfileTest, SerializeWritesTheHandBuiltLayout) {
  auto profile = FullProfile();
  ProfileFields f = FullFields();
  // The setter takes a C string, so FullProfile cannot hold the inner NUL that FullFields has in
  // this text. The expectation is brought down to the same single letter.
  f.textC = "c";
  EXPECT_EQ(Serialized(*profile), ProfilePayload(f));
}

TEST(ProgramProfileTest, ReadsHandBuiltPayload) {
  auto profile = Make<ProgramProfile>();
  const ProfileFields f = FullFields();
  EXPECT_EQ(Read(*profile, ProfilePayload(f)), "");

  const auto& streams = *profile->GetStreams();
  ASSERT_EQ(streams.size(), 4u);
  const uint32_t types[] = {0, 1, 3, 0};
  const uint32_t params[] = {0x100, 0x200, 0x300, 0x400};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(streams[i]->GetMainType(), types[i]);
    EXPECT_EQ(streams[i]->GetParam(), params[i]);
    EXPECT_EQ(streams[i]->GetStreamNum(), i + 1);
  }
  // The cast relies on the main type 0 checked in the loop above; GetFormat itself returns an
  // untyped pointer.
  auto* longBlock = static_cast<const iptv::LongFormatBlock*>(streams[0]->GetFormat());
  EXPECT_EQ(std::vector<uint32_t>(longBlock->words, longBlock->words + 8), LongWords());
  EXPECT_EQ(ExtraOf(streams[0]), (std::vector<uint8_t>{0xA1, 0xA2, 0xA3}));
  auto* shortBlock = static_cast<const iptv::ShortFormatBlock*>(streams[1]->GetFormat());
  EXPECT_EQ(std::vector<uint32_t>(shortBlock->words, shortBlock->words + 6), ShortWords());
  EXPECT_EQ(ExtraOf(streams[1]), (std::vector<uint8_t>{0xB1}));
  EXPECT_EQ(streams[2]->GetFormat(), nullptr);
  // No extra bytes still gives a present, empty buffer.
  auto* bare = static_cast<const iptv::LongFormatBlock*>(streams[3]->GetFormat());
  EXPECT_EQ(bare->extraSize, 0u);
  EXPECT_NE(bare->extraData, nullptr);

  EXPECT_STREQ(profile->GetTextA(), "alpha");
  EXPECT_EQ(profile->GetValue64A(), -2);
  EXPECT_EQ(profile->GetValue64B(), 0x0102030405060708);
  EXPECT_EQ(profile->GetValue32A(), -3);
  EXPECT_EQ(profile->GetValue32B(), 0x7FFFFFFF);
  EXPECT_EQ(profile->GetValue32C(), 5);
  EXPECT_EQ(profile->GetValue8(), 0xC8);
  EXPECT_STREQ(profile->GetTextB(), "b");
  // A wire text is copied whole and terminated.
  EXPECT_EQ(std::memcmp(profile->GetTextC(), "c\0c\0", 4), 0);
  EXPECT_STREQ(profile->GetTextD(), "delta-text");
  EXPECT_EQ(profile->GetValue32D(), 0x11223344);
  EXPECT_EQ(profile->GetValue64C(), INT64_MIN);
  EXPECT_EQ(profile->GetValue64D(), INT64_MAX);
}

TEST(ProgramProfileTest, RoundTripKeepsEverythingButEmptyTexts) {
  auto profile = FullProfile();
  // An empty text and a missing one both go out as length 0, so the difference is lost on the wire
  // and the text comes back null. IsEqual treats the two as the same, which is why it still holds
  // below.
  profile->SetTextB("");
  const std::vector<uint8_t> bytes = Serialized(*profile);
  auto back = Make<ProgramProfile>();
  EXPECT_EQ(Read(*back, bytes), "");
  EXPECT_TRUE(back->IsEqual(profile.get()));
  EXPECT_EQ(back->GetTextB(), nullptr);
  // The stream count and the three values below are checked one by one because IsEqual does not
  // look at them.
  EXPECT_EQ(back->GetStreams()->size(), 4u);
  EXPECT_EQ(back->GetValue32D(), profile->GetValue32D());
  EXPECT_EQ(back->GetValue64C(), profile->GetValue64C());
  EXPECT_EQ(back->GetValue64D(), profile->GetValue64D());
  EXPECT_EQ(Serialized(*back), bytes);
}

TEST(ProgramProfileTest, NonPositiveCountMeansNoRecords) {
  // The count is signed. Taken as unsigned, -1 would ask for 4294967295 records, and the reader
  // would try to parse the text as a stream.
  for (int32_t count : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(count);
    ProfileFields f;
    f.streamCount = count;
    f.textA = "xy";
    f.value64D = 77;
    auto profile = Make<ProgramProfile>();
    EXPECT_EQ(Read(*profile, ProfilePayload(f)), "");
    EXPECT_FALSE(profile->HasStreams());
    EXPECT_STREQ(profile->GetTextA(), "xy");
    EXPECT_EQ(profile->GetValue64D(), 77);
  }
}

TEST(ProgramProfileTest, RecordLongerThanItsFieldsIsSkippedWhole) {
  ProfileFields f;
  std::vector<uint8_t> padded = PlainStreamRecord(3, 1, 2);
  padded.insert(padded.end(), {0xFF, 0xFF, 0xFF});
  WireBuilder fixed(padded);
  // Raises the record length from 17 to 20 to take in the three added bytes, while the header
  // length stays 13. The next record has to be found by the record length: moving on by the 17
  // bytes used would read FF FF FF 11 as a length, and the second stream would be lost.
  fixed.PatchU32(0, 20);
  f.records = {fixed.Take(), PlainStreamRecord(3, 4, 5)};
  f.textA = "after";
  auto profile = Make<ProgramProfile>();
  EXPECT_EQ(Read(*profile, ProfilePayload(f)), "");
  ASSERT_EQ(profile->GetStreams()->size(), 2u);
  EXPECT_EQ((*profile->GetStreams())[1]->GetParam(), 4u);
  EXPECT_STREQ(profile->GetTextA(), "after");
}

TEST(ProgramProfileTest, UnknownMainTypeStopsAfterEarlierRecords) {
  // Type 2 is refused here although AddStream accepts it, so the types readable from the wire are
  // fewer than those a caller may add.
  for (uint32_t type : {2u, 4u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(type);
    ProfileFields f;
    f.records = {PlainStreamRecord(3, 1, 1), PlainStreamRecord(type, 2, 2),
                 PlainStreamRecord(3, 3, 3)};
    f.textA = "new";
    f.value64A = 1;
    auto profile = Make<ProgramProfile>();
    profile->SetTextA("old");
    profile->SetValue64A(-1);
    EXPECT_EQ(Read(*profile, ProfilePayload(f)), kBadMainTypeLines);
    // The record before the unknown one stays and the valid one after it is not read. The
    // attributes come after the records, so they keep their old values.
    ASSERT_EQ(profile->GetStreams()->size(), 1u);
    EXPECT_EQ((*profile->GetStreams())[0]->GetParam(), 1u);
    EXPECT_STREQ(profile->GetTextA(), "old");
    EXPECT_EQ(profile->GetValue64A(), -1);
  }
}

// Input that runs past the end: one line, and the profile keeps what was read
// before the fault and the old values of the rest.
TEST(ProgramProfileTest, InputRunningPastTheEndLeavesProfilePartlyFilled) {
  const std::vector<uint8_t> plain = PlainStreamRecord(3, 1, 1);
  const std::vector<uint8_t> longRecord = FormatStreamRecord(0, 2, 2, LongWords(), {1, 2});
  ProfileFields base;
  base.records = {plain};
  base.textA = "new";
  base.value64A = 1;
  base.value64B = 2;
  base.value32A = 3;
  base.value32B = 4;
  const std::vector<uint8_t> good = ProfilePayload(base);
  // The count takes 4 bytes and the plain record 17, so the length of TextA is at offset 21.
  const size_t textAAt = 4 + plain.size();
  // From 21: the text length (4), "new" (3), two 64-bit values (16) and Value32A (4) bring
  // Value32B to offset 48. Cutting two bytes later splits it, after TextA and Value32A were
  // already stored.
  const size_t value32BAt = textAAt + 4 + 3 + 8 + 8 + 4;

  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    size_t streams;
    bool textAIsNew;
    bool value32AIsNew;
  };
  ProfileFields tooLong = base;
  // The whole payload has 4 + 17 + 17 + 68 = 106 bytes, so a record length of 200 runs past it.
  tooLong.records = {plain, WireBuilder(plain).PatchU32(0, 200).Take()};
  ProfileFields tooShort = base;
  // A length of 16 cannot hold the 17-byte header, even though the payload goes on.
  tooShort.records = {plain, WireBuilder(plain).PatchU32(0, 16).Take()};
  ProfileFields zeroLength = base;
  zeroLength.records = {plain, WireBuilder(plain).PatchU32(0, 0).Take()};
  ProfileFields shortForFormat = base;
  // The bytes for the format are there, but the record claims 40 of the 53 it needs. A record must
  // fit its own stated length, not merely the payload.
  shortForFormat.records = {plain, WireBuilder(longRecord).PatchU32(0, 40).Take()};
  ProfileFields hugeCount = base;
  // One real record follows either count. Where the second should start lies the length 3 of
  // "new", and a record of 3 bytes is too short for a header. The huge count thus fails on the
  // data and must not be used to reserve memory up front.
  hugeCount.streamCount = INT32_MAX;
  ProfileFields cutHeader = base;
  cutHeader.streamCount = 2;
  // Expected are the streams left and whether TextA and Value32A were reached. The text length
  // 0xFFFFFFF0 tests the bounds sum: added to the offset 25 where the text starts, it wraps to 9
  // in 32 bits and would seem to fit.
  const std::vector<Case> cases = {
      {"count cut", {0x01, 0x00}, 0, false, false},
      {"record length beyond the payload", ProfilePayload(tooLong), 1, false, false},
      {"record length below the header", ProfilePayload(tooShort), 1, false, false},
      {"record length zero", ProfilePayload(zeroLength), 1, false, false},
      {"record length below the format", ProfilePayload(shortForFormat), 1, false, false},
      {"huge count, little data", ProfilePayload(hugeCount), 1, false, false},
      {"header of a counted record cut", ProfilePayload(cutHeader), 1, false, false},
      {"text length beyond the payload",
       WireBuilder(good).PatchU32(textAAt, 0xFFFFFFF0).Take(), 1, false, false},
      {"values cut", std::vector<uint8_t>(good.begin(), good.begin() + value32BAt + 2), 1, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto profile = Make<ProgramProfile>();
    auto previous = Make<PlainMediaStream>();
    previous->SetMainType(3);
    // Two old streams, because the cases expect 0 or 1: a list that was not emptied first would
    // give at least 2. Even the payload that ends inside the count drops them.
    profile->AddStream(previous.get());
    profile->AddStream(previous.get());
    profile->SetTextA("old");
    profile->SetValue32A(-1);
    profile->SetValue32B(-1);
    EXPECT_EQ(Read(*profile, c.payload), kUnSerializeErrorLine);
    EXPECT_EQ(profile->GetStreams()->size(), c.streams);
    EXPECT_STREQ(profile->GetTextA(), c.textAIsNew ? "new" : "old");
    EXPECT_EQ(profile->GetValue32A(), c.value32AIsNew ? 3 : -1);
    // None of the inputs reaches the end of this value, so it stays old throughout; a half-read
    // number is not stored.
    EXPECT_EQ(profile->GetValue32B(), -1);
  }
}

TEST(ProgramProfileTest, NullDataChangesNothing) {
  auto profile = FullProfile();
  // Null is refused before the streams are dropped, unlike a payload that is merely too short,
  // which empties the list.
  EXPECT_EQ(CapturedStdout([&] { profile->UnSerialize(nullptr, 69); }), kNullDataLine);
  EXPECT_EQ(profile->GetStreams()->size(), 4u);
  EXPECT_STREQ(profile->GetTextA(), "alpha");
}

TEST(ProgramProfileTest, UnSerializeReplacesEarlierStreams) {
  auto profile = FullProfile();
  ProfileFields f;
  f.records = {PlainStreamRecord(3, 9, 9)};
  EXPECT_EQ(Read(*profile, ProfilePayload(f)), "");
  ASSERT_EQ(profile->GetStreams()->size(), 1u);
  EXPECT_EQ((*profile->GetStreams())[0]->GetParam(), 9u);
  // The new payload has no text, which clears the old one; nothing is merged from the earlier
  // profile.
  EXPECT_EQ(profile->GetTextA(), nullptr);
}

TEST(ProgramProfileTest, AddStreamMakesDeepCopyOfTheKindForTheMainType) {
  auto profile = Make<ProgramProfile>();
  auto source = Make<LongFormatMediaStream>();
  uint8_t extra[] = {1, 2};
  iptv::LongFormatBlock block{};
  block.words[7] = 8;
  block.extraSize = 2;
  block.extraData = extra;
  source->SetMainType(0);
  source->SetParam(5);
  source->SetStreamNum(6);
  source->SetFormat(&block);

  // The result points at the profile's own copy. It is the handle that RemoveStream accepts later,
  // while the source pointer is refused.
  iptv::IMediaStream* copy = profile->AddStream(source.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, source.get());
  EXPECT_EQ(copy->GetParam(), 5u);
  EXPECT_EQ(copy->GetStreamNum(), 6u);
  auto* copied = static_cast<iptv::LongFormatBlock*>(copy->GetFormat());
  EXPECT_EQ(copied->words[7], 8u);
  EXPECT_NE(copied->extraData, static_cast<iptv::LongFormatBlock*>(source->GetFormat())->extraData);
  EXPECT_EQ(ExtraOf(copy), (std::vector<uint8_t>{1, 2}));

  // Main type 2 makes a descriptor without format; the channel never takes it.
  auto plain = Make<PlainMediaStream>();
  plain->SetMainType(2);
  iptv::IMediaStream* two = profile->AddStream(plain.get());
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->GetMainType(), 2u);
  EXPECT_EQ(two->GetFormat(), nullptr);

  // A format-bearing kind made from a source without format keeps its zero block.
  plain->SetMainType(1);
  iptv::IMediaStream* one = nullptr;
  // The source is a plain stream that claims main type 1, so the copy is a short-format stream and
  // receives the source's null format. This prints the line, but the stream is still added.
  EXPECT_EQ(CapturedStdout([&] { one = profile->AddStream(plain.get()); }), kNullFormatLine);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(static_cast<iptv::ShortFormatBlock*>(one->GetFormat())->extraData, nullptr);

  for (uint32_t type : {4u, 0xFFFFFFFFu}) {
    plain->SetMainType(type);
    // An unknown main type adds nothing and returns null, without the console line that
    // UnSerialize prints for it. The count of 3 below covers the streams of types 0, 2 and 1.
    EXPECT_EQ(profile->AddStream(plain.get()), nullptr);
  }
  EXPECT_EQ(profile->AddStream(nullptr), nullptr);
  EXPECT_EQ(profile->GetStreams()->size(), 3u);
  EXPECT_TRUE(profile->HasStreams());
}

TEST(ProgramProfileTest, RemoveStreamKeepsOrderAndRefusesStrangers) {
  auto profile = Make<ProgramProfile>();
  auto source = Make<PlainMediaStream>();
  source->SetMainType(3);
  std::vector<iptv::IMediaStream*> added;
  for (uint8_t i = 0; i < 4; ++i) {
    source->SetStreamNum(i);
    added.push_back(profile->AddStream(source.get()));
  }
  auto other = Make<ProgramProfile>();
  // The source still has stream number 3, so this copy has the same content as the last one added
  // above. It is refused all the same, because streams are matched by address and not by value.
  iptv::IMediaStream* stranger = other->AddStream(source.get());

  EXPECT_EQ(profile->RemoveStream(stranger), -1);
  EXPECT_EQ(profile->RemoveStream(source.get()), -1);
  EXPECT_EQ(profile->RemoveStream(nullptr), -1);
  EXPECT_EQ(profile->GetStreams()->size(), 4u);

  EXPECT_EQ(profile->RemoveStream(added[1]), 0);
  const auto& streams = *profile->GetStreams();
  ASSERT_EQ(streams.size(), 3u);
  // The remaining numbers 0, 2, 3 show that the gap closes by moving up; filling it with the last
  // stream would give 0, 3, 2.
  EXPECT_EQ(streams[0]->GetStreamNum(), 0u);
  EXPECT_EQ(streams[1]->GetStreamNum(), 2u);
  EXPECT_EQ(streams[2]->GetStreamNum(), 3u);
  EXPECT_EQ(other->GetStreams()->size(), 1u);
}

TEST(ProgramProfileTest, TextSettersKeepPrivateCopies) {
  auto profile = Make<ProgramProfile>();
  std::string text = "first";
  profile->SetTextA(text.c_str());
  text[0] = 'X';
  EXPECT_STREQ(profile->GetTextA(), "first");
  // Its own text: the copy is made before the old one goes.
  profile->SetTextA(profile->GetTextA());
  EXPECT_STREQ(profile->GetTextA(), "first");
  profile->SetTextA(nullptr);
  EXPECT_EQ(profile->GetTextA(), nullptr);
  // A setter keeps an empty text as a present, empty string, while a zero length read from the
  // wire gives null. Callers of the getters have to handle both.
  profile->SetTextD("");
  ASSERT_NE(profile->GetTextD(), nullptr);
  EXPECT_STREQ(profile->GetTextD(), "");
}

TEST(ProgramProfileTest, IsEqualComparesTextsAndSixValues) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing.
    void (*change)(ProgramProfile&);
    bool equal;
  };
  // Each case changes one thing in an otherwise equal profile. Value32D, Value64C, Value64D and
  // the streams are left out of the comparison, so equal profiles may still serialize to different
  // bytes. The change to "delta-texT" shows that letter case counts.
  const Case cases[] = {
      {"nothing", [](ProgramProfile&) {}, true},
      {"TextA", [](ProgramProfile& p) { p.SetTextA("other"); }, false},
      {"TextB", [](ProgramProfile& p) { p.SetTextB("bb"); }, false},
      {"TextC", [](ProgramProfile& p) { p.SetTextC(nullptr); }, false},
      {"TextD", [](ProgramProfile& p) { p.SetTextD("delta-texT"); }, false},
      {"Value64A", [](ProgramProfile& p) { p.SetValue64A(0); }, false},
      {"Value64B", [](ProgramProfile& p) { p.SetValue64B(0); }, false},
      {"Value32A", [](ProgramProfile& p) { p.SetValue32A(0); }, false},
      {"Value32B", [](ProgramProfile& p) { p.SetValue32B(0); }, false},
      {"Value32C", [](ProgramProfile& p) { p.SetValue32C(0); }, false},
      {"Value8", [](ProgramProfile& p) { p.SetValue8(0); }, false},
      {"Value32D", [](ProgramProfile& p) { p.SetValue32D(0); }, true},
      {"Value64C", [](ProgramProfile& p) { p.SetValue64C(0); }, true},
      {"Value64D", [](ProgramProfile& p) { p.SetValue64D(0); }, true},
      {"streams", [](ProgramProfile& p) { p.RemoveStream((*p.GetStreams())[0]); }, true},
  };
  auto reference = FullProfile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one change cannot hide or cause the result of the next.
    auto changed = FullProfile();
    c.change(*changed);
    EXPECT_EQ(changed->IsEqual(reference.get()), c.equal);
    // Asked in both directions, since a difference must show whichever profile holds the changed
    // value.
    EXPECT_EQ(reference->IsEqual(changed.get()), c.equal);
  }
  EXPECT_TRUE(reference->IsEqual(reference.get()));
  EXPECT_FALSE(reference->IsEqual(nullptr));

  // No text and an empty text are the same.
  auto none = Make<ProgramProfile>();
  auto empty = Make<ProgramProfile>();
  empty->SetTextA("");
  empty->SetTextD("");
  EXPECT_TRUE(none->IsEqual(empty.get()));
  EXPECT_TRUE(empty->IsEqual(none.get()));
  // A missing text differs from one with content, so the rule for empty texts must not turn into
  // ignoring a null on either side.
  empty->SetTextB("x");
  EXPECT_FALSE(none->IsEqual(empty.get()));
  EXPECT_FALSE(empty->IsEqual(none.get()));
}

TEST(ProfileMessageTest, HandsThePayloadAfterTheEnvelope) {
  ProfileFields f;
  f.records = {PlainStreamRecord(3, 7, 1)};
  f.textD = "d";
  std::vector<uint8_t> message = ProfileMessage(f);
  // The envelope is not consulted.
  message[0] = 0xFF;
  message[4] = 0x09;
  // Copied after the envelope was altered, so the reader sees the changed bytes. It must find the
  // payload by the fixed offset of 8 and take its length from the argument.
  auto exact = ExactCopy(message, message.size());
  auto profile = Make<ProgramProfile>();
  bool result = false;
  EXPECT_EQ(CapturedStdout([&] {
              result = ReadProfileMessage(exact.get(), static_cast<uint32_t>(message.size()),
                                          profile.get());
            }),
            "");
  EXPECT_TRUE(result);
  ASSERT_EQ(profile->GetStreams()->size(), 1u);
  EXPECT_EQ((*profile->GetStreams())[0]->GetParam(), 7u);
  EXPECT_STREQ(profile->GetTextD(), "d");

  // A missing profile is the case in these tests that returns false. The message itself is the
  // good one from above.
  EXPECT_FALSE(ReadProfileMessage(exact.get(), static_cast<uint32_t>(message.size()), nullptr));
}

TEST(ProfileMessageTest, ShortOrMissingMessageStillReturnsTrue) {
  auto profile = FullProfile();
  const uint8_t envelope[] = {8, 0, 0, 0, 4, 0, 0, 0};
  // No payload byte is left in these cases. For 5 the length must not simply be reduced by the
  // envelope, as 5 - 8 wraps to 0xFFFFFFFD in 32 bits and would send the reader far past the
  // array.
  for (uint32_t length : {0u, 5u, 8u}) {
    SCOPED_TRACE(length);
    bool result = false;
    EXPECT_EQ(CapturedStdout([&] { result = ReadProfileMessage(envelope, length, profile.get()); }),
              kUnSerializeErrorLine);
    EXPECT_TRUE(result);
    // The first pass empties the full profile; the later ones start from that state. A true result
    // therefore does not mean that the profile was read, and the console line is the sign that it
    // was not.
    EXPECT_FALSE(profile->HasStreams());
  }
  bool result = false;
  // Missing data is told apart from short data even behind the envelope: the null must reach
  // UnSerialize as null and not as an address eight bytes further on.
  EXPECT_EQ(CapturedStdout([&] { result = ReadProfileMessage(nullptr, 100, profile.get()); }),
            kNullDataLine);
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
