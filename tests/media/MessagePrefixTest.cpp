// Every prefix of a valid message must be read without touching a byte past
// it: each prefix lives in its own exactly-sized heap buffer, so the address
// sanitizer reports any overread.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/FrameMessage.h"
#include "media/MediaFrame.h"
#include "media/MediaTestSupport.h"
#include "media/ProfileMessage.h"
#include "media/ProgramProfile.h"
#include "support/WireBuilder.h"

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

TEST(MessagePrefixTest, EveryPrefixOfAProfileMessage) {
  // Mixes the three stream kinds and ends with a header of 15 bytes instead of 13, so cuts also
  // fall among the header bytes that the reader skips.
  ProfileFields f;
  f.records = {FormatStreamRecord(0, 1, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {0xA1, 0xA2}),
               FormatStreamRecord(1, 2, 2, {1, 2, 3, 4, 5, 6}, {0xB1}),
               PlainStreamRecord(3, 3, 3),
               FormatStreamRecord(0, 4, 4, {8, 7, 6, 5, 4, 3, 2, 1}, {}, 15)};
  f.textA = "aa";
  f.textB = "bbb";
  f.textC = "c";
  f.textD = "dddd";
  f.value64A = 1;
  f.value8 = 2;
  f.value64D = 3;
  const std::vector<uint8_t> message = ProfileMessage(f);
  // Message offset at which each record ends.
  std::vector<size_t> recordEnds;
  // Eight envelope bytes and the four-byte stream count come before the first record. Record
  // lengths of 55, 46 and 17 then give ends at 67, 113 and 130.
  size_t at = 12;
  for (const auto& record : f.records) {
    at += record.size();
    recordEnds.push_back(at);
  }

  for (size_t length = 0; length <= message.size(); ++length) {
    SCOPED_TRACE(length);
    // At length 0 this is still a non-null pointer, so the reader reports a short input and not
    // missing data.
    auto prefix = ExactCopy(message, length);
    auto profile = Make<ProgramProfile>();
    bool result = false;
    const std::string out = CapturedStdout([&] {
      result = ReadProfileMessage(prefix.get(), static_cast<uint32_t>(length), profile.get());
    });
    EXPECT_TRUE(result);
    // Counts the records that fit whole: length 112 gives 1 and length 113 gives 2. A cut record
    // is not added, but those before it stay.
    size_t complete = 0;
    while (complete < recordEnds.size() && recordEnds[complete] <= length) ++complete;
    EXPECT_EQ(profile->GetStreams()->size(), complete);
    if (length < message.size()) {
      EXPECT_EQ(out, kUnSerializeErrorLine);
      // This value is the last field of the payload, so no shorter prefix can deliver it.
      EXPECT_EQ(profile->GetValue64D(), 0);
    } else {
      EXPECT_EQ(out, "");
      EXPECT_EQ(profile->GetValue64D(), 3);
      EXPECT_STREQ(profile->GetTextD(), "dddd");
    }
  }
}

TEST(MessagePrefixTest, EveryPrefixOfAFrameMessage) {
  const std::vector<uint8_t> message = FrameMessage({{1, 2, 3, 4, 5}, 10, 20, 1, 2});
  for (size_t length = 0; length <= message.size(); ++length) {
    SCOPED_TRACE(length);
    auto prefix = ExactCopy(message, length);
    auto frame = Make<MediaFrame>();
    const int32_t result =
        ReadFrameMessage(prefix.get(), static_cast<uint32_t>(length), frame.get());
    // Unlike a profile, a frame is filled completely or not at all: just the full 41 bytes
    // succeed, and a cut in the trailing fields must not leave the data behind.
    if (length < message.size()) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(frame->GetData(), nullptr);
    } else {
      EXPECT_EQ(result, 41);
      EXPECT_EQ(frame->GetStreamNum(), 2u);
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
