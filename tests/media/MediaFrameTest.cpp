/*
 * Checks how a frame owns its buffer and how ReadFrameMessage fills a frame from raw bytes. The
 * frame tests call Allocate, Free and SetSize directly. The message tests build a message, usually
 * pass it through Read, which hands over an exactly sized heap copy, and then look at the result
 * code and the getters. Success gives the number of bytes used, 36 plus the data length; failures
 * give -1, -2 or -3.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "iptv/IFrame.h"
#include "media/FrameMessage.h"
#include "media/MediaFrame.h"
#include "media/MediaTestSupport.h"
#include "support/WireBuilder.h"

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

bool AllZero(const uint8_t* data, uint32_t size) {
  for (uint32_t i = 0; i < size; ++i) {
    if (data[i] != 0) return false;
  }
  return true;
}

// Serves a new frame and a frame after a failed read alike, so a read that ends in -1 must find
// the fault before it calls a setter or allocates.
void ExpectUntouched(const MediaFrame& frame) {
  EXPECT_EQ(frame.GetData(), nullptr);
  EXPECT_EQ(frame.GetSize(), 0u);
  EXPECT_EQ(frame.GetPts(), 0);
  EXPECT_EQ(frame.GetAux64(), 0);
  EXPECT_EQ(frame.GetFlags(), 0u);
  EXPECT_EQ(frame.GetStreamNum(), 0u);
}

int32_t Read(const std::vector<uint8_t>& message, iptv::IFrame* frame) {
  auto exact = ExactCopy(message, message.size());
  return ReadFrameMessage(exact.get(), static_cast<uint32_t>(message.size()), frame);
}

TEST(MediaFrameTest, NewFrameIsEmpty) {
  auto frame = Make<MediaFrame>();
  ExpectUntouched(*frame);
  EXPECT_EQ(frame->Free(), -1);
}

TEST(MediaFrameTest, AllocateGivesZeroedOwnedBufferAndReplacesTheOld) {
  auto frame = Make<MediaFrame>();
  uint8_t* first = frame->Allocate(64);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(frame->GetData(), first);
  EXPECT_EQ(frame->GetSize(), 64u);
  EXPECT_TRUE(AllZero(first, 64));
  // Dirties the first buffer, so a second one placed in the same memory would show 0xFF at its
  // start if Allocate did not clear it.
  first[0] = 0xFF;

  uint8_t* second = frame->Allocate(16);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(frame->GetData(), second);
  EXPECT_EQ(frame->GetSize(), 16u);
  EXPECT_TRUE(AllZero(second, 16));

  // Size 0 still gives a non-null pointer, so null can be taken to mean that allocation failed, as
  // ReadFrameMessage does for its -3.
  EXPECT_NE(frame->Allocate(0), nullptr);
  EXPECT_EQ(frame->GetSize(), 0u);
}

TEST(MediaFrameTest, FreeReleasesOnceAndKeepsTheSize) {
  auto frame = Make<MediaFrame>();
  ASSERT_NE(frame->Allocate(10), nullptr);
  EXPECT_EQ(frame->Free(), 0);
  EXPECT_EQ(frame->GetData(), nullptr);
  // The size outlives the buffer, so GetSize alone does not tell whether data may be read: here it
  // says 10 while GetData is null.
  EXPECT_EQ(frame->GetSize(), 10u);
  EXPECT_EQ(frame->Free(), -1);
}

TEST(MediaFrameTest, SetSizeTouchesOnlyTheSize) {
  auto frame = Make<MediaFrame>();
  // A size without a buffer is a legal state; ReadFrameMessage passes through it between SetSize
  // and Allocate.
  frame->SetSize(1234);
  EXPECT_EQ(frame->GetSize(), 1234u);
  EXPECT_EQ(frame->GetData(), nullptr);
  EXPECT_EQ(frame->Free(), -1);
}

TEST(MediaFrameTest, FlagsComeBackWhole) {
  for (uint32_t flags : {0u, 1u, 2u, 3u, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    auto frame = Make<MediaFrame>();
    const std::vector<uint8_t> message = FrameMessage({{}, 0, 0, flags, 0});
    ASSERT_EQ(Read(message, frame.get()), 36);
    EXPECT_EQ(frame->GetFlags(), flags);
  }
}

TEST(FrameMessageTest, TrailingFieldsFollowTheDataUnaligned) {
  const std::vector<uint8_t> message = {
      0x2B, 0x00, 0x00, 0x00,                          // L = 43
      0x05, 0x00, 0x00, 0x00,                          // type
      0x03, 0x00, 0x00, 0x00,                          // n = 3
      0xD1, 0xD2, 0xD3,                                // data
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // pts
      0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // aux = -2
      0x01, 0x00, 0x00, 0x80,                          // flags
      0x2A, 0x00, 0x00, 0x00,                          // stream number
      0x99, 0x99, 0x99, 0x99};                         // ignored
  auto frame = Make<MediaFrame>();
  // The 43 bytes end in four that no field claims, so the result is 12 + 3 + 24 = 39. Three data
  // bytes put pts at offset 15, and it must load correctly from there.
  EXPECT_EQ(Read(message, frame.get()), 39);
  ASSERT_EQ(frame->GetSize(), 3u);
  EXPECT_EQ(std::vector<uint8_t>(frame->GetData(), frame->GetData() + 3),
            (std::vector<uint8_t>{0xD1, 0xD2, 0xD3}));
  EXPECT_EQ(frame->GetPts(), 0x0102030405060708);
  EXPECT_EQ(frame->GetAux64(), -2);
  EXPECT_EQ(frame->GetFlags(), 0x80000001u);
  EXPECT_EQ(frame->GetStreamNum(), 42u);
}

TEST(FrameMessageTest, ResultCountsBytesUsed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    int32_t result;
    uint32_t size;
  };
  const std::vector<uint8_t> data5 = {1, 2, 3, 4, 5};
  const std::vector<uint8_t> exact5 = FrameMessage({data5, 7, 8, 1, 2});
  // Five data bytes need 36 + 5 = 41. Patching offset 8 changes n: 36 + 0xFFFFFFFF wraps to 35 in
  // 32 bits, which would seem to fit a 36-byte message, and 36 + 0x7FFFFFFF no longer fits the
  // int32_t result. Both must give -1.
  const Case cases[] = {
      {"no data", FrameMessage({{}, 1, 2, 1, 3}), 36, 0},
      {"data", exact5, 41, 5},
      {"trailing bytes ignored", FrameMessage({data5, 7, 8, 1, 2}, 9), 41, 5},
      {"35 bytes", std::vector<uint8_t>(35, 0), -1, 0},
      {"data length one too many",
       std::vector<uint8_t>(exact5.begin(), exact5.end() - 1), -1, 0},
      {"huge data length", WireBuilder(FrameMessage({})).PatchU32(8, 0xFFFFFFFF).Take(), -1, 0},
      {"data length above int32", WireBuilder(FrameMessage({})).PatchU32(8, 0x7FFFFFFF).Take(), -1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = Make<MediaFrame>();
    EXPECT_EQ(Read(c.message, frame.get()), c.result);
    if (c.result < 0) {
      ExpectUntouched(*frame);
    } else {
      ASSERT_NE(frame->GetData(), nullptr);
      EXPECT_EQ(frame->GetSize(), c.size);
    }
  }
}

TEST(FrameMessageTest, NullArguments) {
  const std::vector<uint8_t> message = FrameMessage({{9}, 0, 0, 0, 0});
  auto frame = Make<MediaFrame>();
  // The stated length of 100 would be enough, so the null pointer itself causes the -1.
  EXPECT_EQ(ReadFrameMessage(nullptr, 100, frame.get()), -1);
  EXPECT_EQ(ReadFrameMessage(message.data(), static_cast<uint32_t>(message.size()), nullptr), -2);
  // A message too short is reported before a missing frame.
  EXPECT_EQ(ReadFrameMessage(message.data(), 35, nullptr), -1);
}

class FrameWithoutMemory : public iptv::IFrame {
 public:
  MOCK_METHOD(uint8_t*, Allocate, (uint32_t), (override));
  MOCK_METHOD(int32_t, Free, (), (override));
  MOCK_METHOD(uint8_t*, GetData, (), (const, override));
  MOCK_METHOD(uint32_t, GetSize, (), (const, override));
  MOCK_METHOD(void, SetSize, (uint32_t), (override));
  MOCK_METHOD(int64_t, GetPts, (), (const, override));
  MOCK_METHOD(void, SetPts, (int64_t), (override));
  MOCK_METHOD(int64_t, GetAux64, (), (const, override));
  MOCK_METHOD(void, SetAux64, (int64_t), (override));
  MOCK_METHOD(uint32_t, GetFlags, (), (const, override));
  MOCK_METHOD(void, SetFlags, (uint32_t), (override));
  MOCK_METHOD(uint32_t, GetStreamNum, (), (const, override));
  MOCK_METHOD(void, SetStreamNum, (uint32_t), (override));
  MOCK_METHOD(void, Release, (), (override));
};

TEST(FrameMessageTest, BufferShortageGivesMinusThree) {
  // StrictMock fails the test on a call that was not announced, so after the failed Allocate the
  // reader may not go on to set pts, aux, flags or stream number, nor release the frame, which
  // lives on the stack.
  testing::StrictMock<FrameWithoutMemory> frame;
  {
    testing::InSequence order;
    EXPECT_CALL(frame, SetSize(5u));
    EXPECT_CALL(frame, Allocate(5u)).WillOnce(testing::Return(nullptr));
  }
  EXPECT_EQ(Read(FrameMessage({{1, 2, 3, 4, 5}, 1, 1, 1, 1}), &frame), -3);
}

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
