// The writers of the pipe messages must produce exactly what the readers
// take apart: checked against bytes built by hand and by reading back.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media/FrameMessage.h"
#include "media/LongFormatMediaStream.h"
#include "media/MediaFrame.h"
#include "media/MediaTestSupport.h"
#include "media/ProfileMessage.h"
#include "media/ProgramProfile.h"
#include "media/ShortFormatMediaStream.h"
#include "support/WireBuilder.h"

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

// Builds a frame from the same field set that the test's own message builder takes, so one set of
// values feeds both sides of a comparison. The copy is skipped for empty data because memcpy must
// not be given a null pointer, even for zero bytes.
Owned<MediaFrame> FrameFrom(const FrameFields& fields) {
  auto frame = Make<MediaFrame>();
  uint8_t* data = frame->Allocate(static_cast<uint32_t>(fields.data.size()));
  if (!fields.data.empty()) std::memcpy(data, fields.data.data(), fields.data.size());
  frame->SetPts(fields.pts);
  frame->SetAux64(fields.aux);
  frame->SetFlags(fields.flags);
  frame->SetStreamNum(fields.streamNum);
  return frame;
}

// The buffer has exactly the computed size, so a wrong FrameMessageSize() shows up as a refusal or
// a mismatch. EXPECT_TRUE is used because the ASSERT macros cannot be used in a function that
// returns a value; after a failure the caller still gets the buffer to compare.
std::vector<uint8_t> Written(const iptv::IFrame& frame) {
  std::vector<uint8_t> out(FrameMessageSize(frame.GetSize()));
  EXPECT_TRUE(WriteFrameMessage(frame, out.data(), static_cast<uint32_t>(out.size())));
  return out;
}

TEST(FrameMessageWriterTest, MatchesBytesLaidOutByHand) {
  const auto frame = FrameFrom({{0xAA, 0xBB, 0xCC}, 0x0102030405060708, -2, 0x80000001u, 7});
  // The length counts the whole message, itself included: 4 + 4 + 4 for length, type and n, 3 data
  // bytes, 8 + 8 for pts and aux, 4 + 4 for flags and stream number make 39, or 0x27. Numbers are
  // little-endian, and the aux value -2 is in two's complement, hence FE followed by seven FF.
  const std::vector<uint8_t> expected = {
      0x27, 0x00, 0x00, 0x00,                          // length 39
      0x05, 0x00, 0x00, 0x00,                          // type 5
      0x03, 0x00, 0x00, 0x00,                          // n
      0xAA, 0xBB, 0xCC,                                // data
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // pts
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // aux
      0x01, 0x00, 0x00, 0x80,                          // flags
      0x07, 0x00, 0x00, 0x00,                          // stream number
  };
  EXPECT_EQ(Written(*frame), expected);
}

// One frame to write and read back; name becomes the suffix of the test's name, so it must be
// unique and may hold only letters and digits.
struct RoundTripCase {
  const char* name;
  FrameFields fields;
};

class FrameMessageRoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(FrameMessageRoundTripTest, ReadsBackWhatWasWritten) {
  const FrameFields& fields = GetParam().fields;
  const auto frame = FrameFrom(fields);
  const std::vector<uint8_t> message = Written(*frame);
  ASSERT_EQ(message.size(), kFrameMessageMinLength + fields.data.size());
  // Comparing with the independently built message catches a mistake that writer and reader share,
  // which reading back alone would let through.
  EXPECT_EQ(message, FrameMessage(fields));

  auto back = Make<MediaFrame>();
  auto exact = ExactCopy(message, message.size());
  // On success the reader returns the number of bytes of the message, not just a flag.
  EXPECT_EQ(ReadFrameMessage(exact.get(), static_cast<uint32_t>(message.size()), back.get()),
            static_cast<int32_t>(message.size()));
  // Stops the test here on a wrong size, since the next line reads that many bytes from the frame.
  ASSERT_EQ(back->GetSize(), fields.data.size());
  EXPECT_EQ(std::vector<uint8_t>(back->GetData(), back->GetData() + back->GetSize()), fields.data);
  EXPECT_EQ(back->GetPts(), fields.pts);
  EXPECT_EQ(back->GetAux64(), fields.aux);
  EXPECT_EQ(back->GetFlags(), fields.flags);
  EXPECT_EQ(back->GetStreamNum(), fields.streamNum);
}

// Gives 1, 8, 15 and so on modulo 256. As 7 is odd, all 256 byte values occur before the pattern
// repeats, so data shifted by a few bytes does not compare equal.
std::vector<uint8_t> Pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

// The cases cover a message without data, both ends of the signed and unsigned fields, and a
// length of 600036 that needs more than two bytes.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameMessageRoundTripTest,
    testing::Values(RoundTripCase{"NoData", {{}, 0, 0, 0, 0}},
                    RoundTripCase{"OneByteKey", {{0x42}, 90000, 1, 1, 1}},
                    RoundTripCase{"Extremes", {Pattern(5), INT64_MIN, INT64_MAX, 0xFFFFFFFFu, 0xFFFFFFFFu}},
                    RoundTripCase{"Large", {Pattern(600000), -1, 123456789, 2, 3}}),
    [](const testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

// The buffer is filled with 0x5A so that any byte written before a refusal shows. Four data bytes
// need 40 in all, and the first call offers 39.
TEST(FrameMessageWriterTest, RefusesWithoutWritingAByte) {
  const auto frame = FrameFrom({{1, 2, 3, 4}, 5, 6, 1, 0});
  const uint32_t size = FrameMessageSize(4);
  std::vector<uint8_t> out(size, 0x5A);
  EXPECT_FALSE(WriteFrameMessage(*frame, out.data(), size - 1));
  EXPECT_EQ(out, std::vector<uint8_t>(size, 0x5A));
  EXPECT_FALSE(WriteFrameMessage(*frame, nullptr, size));

  // A size without data behind it.
  auto hollow = Make<MediaFrame>();
  hollow->SetSize(4);
  // The capacity is sufficient this time, so the missing data is the only reason to refuse.
  EXPECT_FALSE(WriteFrameMessage(*hollow, out.data(), size));
  EXPECT_EQ(out, std::vector<uint8_t>(size, 0x5A));
}

// The largest data length plus the 36 fixed bytes is exactly INT32_MAX. One byte more yields 0 as
// the sign of refusal, and so does UINT32_MAX, where a plain 32-bit sum would wrap round to 35.
TEST(FrameMessageWriterTest, SizeStaysAPositiveSignedLength) {
  EXPECT_EQ(FrameMessageSize(0), 36u);
  EXPECT_EQ(FrameMessageSize(kMaxFrameDataLength), static_cast<uint32_t>(INT32_MAX));
  EXPECT_EQ(FrameMessageSize(kMaxFrameDataLength + 1), 0u);
  EXPECT_EQ(FrameMessageSize(UINT32_MAX), 0u);
}

// --- Type 4 -----------------------------------------------------------------

Owned<ProgramProfile> SampleProfile() {
  // Holds one stream of each format, the long one with extra bytes and the short one without, so
  // that both record layouts are written.
  auto profile = Make<ProgramProfile>();
  auto video = Make<LongFormatMediaStream>();
  video->SetMainType(0);
  video->SetParam(9);
  video->SetStreamNum(0);
  // This array and the format blocks are gone when the function returns, yet the test expects
  // their bytes in the message, so it relies on SetFormat() having copied them.
  uint8_t extra[] = {0, 0, 0, 1, 0x67};
  iptv::LongFormatBlock longBlock{{1, 2, 3, 4, 5, 6, 7, 8}, sizeof extra, extra};
  video->SetFormat(&longBlock);
  auto audio = Make<ShortFormatMediaStream>();
  audio->SetMainType(1);
  audio->SetStreamNum(1);
  iptv::ShortFormatBlock shortBlock{{11, 12, 13, 14, 15, 16}, 0, nullptr};
  audio->SetFormat(&shortBlock);
  profile->AddStream(video.get());
  profile->AddStream(audio.get());
  profile->SetTextA("abcd1234");
  profile->SetValue64A(-5);
  profile->SetValue8(3);
  profile->SetTextD("d");
  profile->SetValue64D(77);
  return profile;
}

TEST(ProfileMessageWriterTest, MatchesBytesLaidOutByHand) {
  auto profile = SampleProfile();
  ProfileFields fields;
  // The records must follow the order of the AddStream() calls and repeat the values of
  // SampleProfile(). The audio stream sets no param, so 0 is expected for it.
  fields.records = {FormatStreamRecord(0, 9, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 1, 0x67}),
                    FormatStreamRecord(1, 0, 1, {11, 12, 13, 14, 15, 16}, {})};
  fields.textA = "abcd1234";
  fields.value64A = -5;
  fields.value8 = 3;
  fields.textD = "d";
  fields.value64D = 77;
  const std::vector<uint8_t> expected = ProfileMessage(fields);

  ASSERT_EQ(ProfileMessageSize(*profile), expected.size());
  std::vector<uint8_t> out(expected.size());
  ASSERT_TRUE(WriteProfileMessage(*profile, out.data(), static_cast<uint32_t>(out.size())));
  EXPECT_EQ(out, expected);

  auto back = Make<ProgramProfile>();
  // Reading a well-formed message must also print nothing, which is why standard output is
  // captured around the call.
  const std::string lines = CapturedStdout(
      [&] { EXPECT_TRUE(ReadProfileMessage(out.data(), static_cast<uint32_t>(out.size()), back.get())); });
  EXPECT_EQ(lines, "");
  EXPECT_TRUE(back->IsEqual(profile.get()));
  // These checks look at single values directly, so the result does not rest on IsEqual() alone.
  ASSERT_EQ(back->GetStreams()->size(), 2u);
  EXPECT_EQ(back->GetStreams()->at(0)->GetMainType(), 0u);
  EXPECT_EQ(back->GetStreams()->at(1)->GetStreamNum(), 1u);
  EXPECT_EQ(back->GetValue64D(), 77);
}

TEST(ProfileMessageWriterTest, EmptyProfileAndShortCapacity) {
  auto empty = Make<ProgramProfile>();
  // Even a profile without streams or texts has a fixed body, to which the message adds 8 bytes.
  ASSERT_EQ(ProfileMessageSize(*empty), 8 + ProgramProfile::kEmptySize);
  std::vector<uint8_t> out(8 + ProgramProfile::kEmptySize, 0x5A);
  EXPECT_FALSE(WriteProfileMessage(*empty, out.data(), static_cast<uint32_t>(out.size() - 1)));
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x5A));
  // The buffer of the refused call is used again; matching the built message shows that the filler
  // was fully overwritten.
  ASSERT_TRUE(WriteProfileMessage(*empty, out.data(), static_cast<uint32_t>(out.size())));
  EXPECT_EQ(out, ProfileMessage(ProfileFields{}));
}

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
