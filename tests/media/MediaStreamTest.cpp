/*
 * Checks the byte records that the three media stream kinds write and read. Setters fill a stream,
 * Serialized turns it into bytes through a sizing call and a writing call, and the tests compare
 * these with hand-written layouts; the opposite direction feeds records to UnSerialize and looks
 * at the getters and the captured console text. The kinds that carry a format block share one
 * typed fixture, which runs each shared test once for the long and once for the short block.
 * UnSerialize returns nothing that is checked here, so its console line is the sign of failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "iptv/IMediaStream.h"
#include "media/LongFormatMediaStream.h"
#include "media/MediaTestSupport.h"
#include "media/PlainMediaStream.h"
#include "media/ShortFormatMediaStream.h"
#include "media/WireBytes.h"
#include "support/WireBuilder.h"

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

// Calls Serialize twice: with a null buffer it just reports the size, and with a buffer it writes.
// The two sizes must agree, because a caller allocates by the first and the second has no capacity
// argument to stop it.
std::vector<uint8_t> Serialized(iptv::IMediaStream& stream) {
  uint32_t reported = 0;
  stream.Serialize(nullptr, reported);
  // Room beyond the reported size shows that nothing more is written.
  std::vector<uint8_t> out(reported + 16, 0xEE);
  uint32_t written = 0;
  stream.Serialize(out.data(), written);
  EXPECT_EQ(written, reported);
  for (size_t i = reported; i < out.size(); ++i) {
    EXPECT_EQ(out[i], 0xEE) << "written past the record at " << i;
  }
  out.resize(written);
  return out;
}

TEST(PlainMediaStreamTest, RecordIsTheHeaderAlone) {
  auto stream = Make<PlainMediaStream>();
  stream->SetMainType(3);
  stream->SetParam(0x0A0B0C0D);
  stream->SetStreamNum(0xFE);
  // The first length, 0x11 = 17, covers the whole record including itself. The second, 0x0D = 13,
  // covers the header from its own four bytes on: 4 + 4 + 4 + 1. Numbers are little-endian and the
  // stream number takes a single byte.
  const std::vector<uint8_t> expected = {0x11, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x03,
                                         0x00, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0xFE};
  EXPECT_EQ(Serialized(*stream), expected);
}

TEST(PlainMediaStreamTest, HasNoFormat) {
  auto stream = Make<PlainMediaStream>();
  iptv::LongFormatBlock block{};
  block.words[0] = 5;
  // A plain stream drops the block silently, unlike the format-bearing kinds, which print a line
  // when given null.
  const std::string out = CapturedStdout([&] { stream->SetFormat(&block); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(stream->GetFormat(), nullptr);
  EXPECT_EQ(Serialized(*stream).size(), 17u);
}

TEST(PlainMediaStreamTest, ReadsHeaderFieldsAndNeedsAllOfThem) {
  const std::vector<uint8_t> record = PlainStreamRecord(3, 7, 1);
  auto stream = Make<PlainMediaStream>();
  EXPECT_EQ(CapturedStdout([&] { stream->UnSerialize(record.data(), 17); }), "");
  EXPECT_EQ(stream->GetMainType(), 3u);
  EXPECT_EQ(stream->GetParam(), 7u);
  EXPECT_EQ(stream->GetStreamNum(), 1u);

  auto other = Make<PlainMediaStream>();
  // One byte short of the 17-byte header. The heap copy ends there too, so reading the missing
  // stream number would be an overread and not just a wrong value.
  auto cut = ExactCopy(record, 16);
  EXPECT_EQ(CapturedStdout([&] { other->UnSerialize(cut.get(), 16); }), kUnSerializeErrorLine);
  EXPECT_EQ(other->GetMainType(), 0u);
  EXPECT_EQ(other->GetParam(), 0u);
  EXPECT_EQ(CapturedStdout([&] { other->UnSerialize(nullptr, 17); }), kNullDataLine);
}

TEST(LongFormatMediaStreamTest, RecordLayoutWithExtraBytes) {
  auto stream = Make<LongFormatMediaStream>();
  stream->SetMainType(0);
  stream->SetParam(0x01020304);
  stream->SetStreamNum(9);
  const uint8_t extra[] = {0xAA, 0xBB, 0xCC};
  iptv::LongFormatBlock block{};
  // Gives each word its own repeated digit, from 0x11111111 to 0x88888888, so a swapped or skipped
  // word shows in the bytes.
  for (uint32_t i = 0; i < 8; ++i) block.words[i] = 0x11111111u * (i + 1);
  block.extraSize = 3;
  block.extraData = const_cast<uint8_t*>(extra);
  stream->SetFormat(&block);

  const std::vector<uint8_t> expected = {
      56,   0,    0,    0,                          // R = 53 + 3
      13,   0,    0,    0,                          // H
      0,    0,    0,    0,                          // main type
      0x04, 0x03, 0x02, 0x01,                       // param
      9,                                            // stream number
      0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33,
      0x44, 0x44, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x66, 0x66, 0x66, 0x66,
      0x77, 0x77, 0x77, 0x77, 0x88, 0x88, 0x88, 0x88,  // words
      3,    0,    0,    0,                          // X
      0xAA, 0xBB, 0xCC};
  EXPECT_EQ(Serialized(*stream), expected);
}

TEST(ShortFormatMediaStreamTest, RecordLayoutWithExtraBytes) {
  auto stream = Make<ShortFormatMediaStream>();
  stream->SetMainType(1);
  stream->SetParam(0xFFFFFFFF);
  stream->SetStreamNum(2);
  const uint8_t extra[] = {0x01, 0x02};
  iptv::ShortFormatBlock block{};
  for (uint32_t i = 0; i < 6; ++i) block.words[i] = 0xA0 + i;
  block.extraSize = 2;
  block.extraData = const_cast<uint8_t*>(extra);
  stream->SetFormat(&block);

  const std::vector<uint8_t> expected = {
      47,   0,    0,    0,     // R = 45 + 2
      13,   0,    0,    0,     // H
      1,    0,    0,    0,     // main type
      0xFF, 0xFF, 0xFF, 0xFF,  // param
      2,                       // stream number
      0xA0, 0,    0,    0,    0xA1, 0, 0, 0, 0xA2, 0, 0, 0,
      0xA3, 0,    0,    0,    0xA4, 0, 0, 0, 0xA5, 0, 0, 0,  // words
      2,    0,    0,    0,     // X
      0x01, 0x02};
  EXPECT_EQ(Serialized(*stream), expected);
}

// What the two format-bearing kinds share, run for each.
template <typename Kind, typename Block, uint32_t MainType>
struct FormatKind {
  using Stream = Kind;
  using FormatBlock = Block;
  static constexpr uint32_t kMainType = MainType;
  static constexpr uint32_t kWordCount = sizeof(Block::words) / sizeof(uint32_t);
  // Header, words and the four-byte extra length: 17 + 32 + 4 = 53 for the long block and 17 + 24
  // + 4 = 45 for the short one. Extra bytes come on top.
  static constexpr uint32_t kFixedLength = 17 + 4 * kWordCount + 4;
};

// Holds a fresh stream of kind K for each test. K is a FormatKind and supplies the stream class,
// its block type and the sizes, so expectations are written once in terms of K.
template <typename K>
class FormatMediaStreamTest : public testing::Test {
 protected:
  using Block = typename K::FormatBlock;

  Owned<typename K::Stream> mStream = Make<typename K::Stream>();

  // Refers to the block inside the stream, not to a copy, so tests can also write through it. The
  // cast is right because K pairs each stream class with its own block type.
  Block& Format() { return *static_cast<Block*>(mStream->GetFormat()); }

  // Consecutive values from base, as many as the block holds: base 100 gives 100 to 107 for the
  // long block and 100 to 105 for the short one.
  static std::vector<uint32_t> Words(uint32_t base) {
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < K::kWordCount; ++i) words.push_back(base + i);
    return words;
  }
  static std::vector<uint8_t> Record(const std::vector<uint8_t>& extra,
                                     uint32_t headerLength = 13) {
    return FormatStreamRecord(K::kMainType, 77, 5, Words(100), extra, headerLength);
  }
};

using FormatKinds =
    testing::Types<FormatKind<LongFormatMediaStream, iptv::LongFormatBlock, 0>,
                   FormatKind<ShortFormatMediaStream, iptv::ShortFormatBlock, 1>>;
TYPED_TEST_SUITE(FormatMediaStreamTest, FormatKinds);

TYPED_TEST(FormatMediaStreamTest, StartsWithAnAllZeroBlock) {
  const auto& block = this->Format();
  for (uint32_t word : block.words) EXPECT_EQ(word, 0u);
  EXPECT_EQ(block.extraSize, 0u);
  EXPECT_EQ(block.extraData, nullptr);
}

TYPED_TEST(FormatMediaStreamTest, SetFormatCopiesWordsAndExtraBytes) {
  uint8_t extra[] = {1, 2, 3, 4};
  typename TestFixture::Block source{};
  source.words[0] = 0xDEADBEEF;
  source.words[TypeParam::kWordCount - 1] = 42;
  source.extraSize = sizeof(extra);
  source.extraData = extra;
  this->mStream->SetFormat(&source);
  extra[0] = 0xFF;  // the descriptor holds its own copy

  const auto& block = this->Format();
  EXPECT_EQ(block.words[0], 0xDEADBEEFu);
  EXPECT_EQ(block.words[TypeParam::kWordCount - 1], 42u);
  ASSERT_EQ(block.extraSize, 4u);
  ASSERT_NE(block.extraData, extra);
  EXPECT_EQ(std::vector<uint8_t>(block.extraData, block.extraData + 4),
            (std::vector<uint8_t>{1, 2, 3, 4}));

  // Given its own block the copy is made before the old buffer goes.
  this->mStream->SetFormat(&this->Format());
  EXPECT_EQ(std::vector<uint8_t>(this->Format().extraData, this->Format().extraData + 4),
            (std::vector<uint8_t>{1, 2, 3, 4}));

  // Without extraData the size does not survive the copy.
  typename TestFixture::Block sizeOnly{};
  sizeOnly.extraSize = 9;
  this->mStream->SetFormat(&sizeOnly);
  EXPECT_EQ(this->Format().extraSize, 0u);
  EXPECT_EQ(this->Format().extraData, nullptr);
}

TYPED_TEST(FormatMediaStreamTest, SetFormatWithNullWritesLineAndKeepsBlock) {
  typename TestFixture::Block source{};
  source.words[1] = 6;
  this->mStream->SetFormat(&source);
  EXPECT_EQ(CapturedStdout([&] { this->mStream->SetFormat(nullptr); }), kNullFormatLine);
  EXPECT_EQ(this->Format().words[1], 6u);
}

TYPED_TEST(FormatMediaStreamTest, SizeFromOutsideWithoutDataCountsAsNoExtra) {
  // Leaves a size that no buffer backs. Serialize has to go by extraData and not by the number, or
  // it would report 1000 bytes too many and then read them through a null pointer.
  this->Format().extraSize = 1000;  // the host writes through GetFormat()
  uint32_t reported = 0;
  this->mStream->Serialize(nullptr, reported);
  EXPECT_EQ(reported, TypeParam::kFixedLength);

  std::vector<uint8_t> out(reported);
  uint32_t written = 0;
  this->mStream->Serialize(out.data(), written);
  EXPECT_EQ(written, reported);
  EXPECT_EQ(wire::LoadU32(out.data()), reported);
  // The extra length is the last field when no extra bytes follow, so it sits four bytes before
  // the end, at offset 49 for the long block. The stored size is put back to 0 as well.
  EXPECT_EQ(wire::LoadU32(out.data() + reported - 4), 0u);
  EXPECT_EQ(this->Format().extraSize, 0u);
}

TYPED_TEST(FormatMediaStreamTest, ReadsRecordIntoBufferWithTrailingZero) {
  const std::vector<uint8_t> record = this->Record({9, 8, 7});
  ASSERT_EQ(record.size(), TypeParam::kFixedLength + 3);
  auto exact = ExactCopy(record, record.size());
  EXPECT_EQ(CapturedStdout([&] {
              this->mStream->UnSerialize(exact.get(), static_cast<uint32_t>(record.size()));
            }),
            "");
  EXPECT_EQ(this->mStream->GetMainType(), TypeParam::kMainType);
  EXPECT_EQ(this->mStream->GetParam(), 77u);
  EXPECT_EQ(this->mStream->GetStreamNum(), 5u);
  const auto& block = this->Format();
  for (uint32_t i = 0; i < TypeParam::kWordCount; ++i) EXPECT_EQ(block.words[i], 100 + i);
  ASSERT_EQ(block.extraSize, 3u);
  ASSERT_NE(block.extraData, nullptr);
  // Reads one byte beyond extraSize on purpose: the buffer made by UnSerialize is a byte longer
  // than the data and ends in zero, while the size stays 3.
  EXPECT_EQ(std::vector<uint8_t>(block.extraData, block.extraData + 4),
            (std::vector<uint8_t>{9, 8, 7, 0}));
  // Writes back exactly what it read.
  EXPECT_EQ(Serialized(*this->mStream), record);
}

// A record without extra bytes leaves a buffer holding the closing zero, whereas SetFormat without
// data leaves a null pointer. Code that takes null to mean no extra would therefore miss this
// case; extraSize is the value to test.
TYPED_TEST(FormatMediaStreamTest, EmptyExtraGivesPresentBuffer) {
  const std::vector<uint8_t> record = this->Record({});
  this->mStream->UnSerialize(record.data(), static_cast<uint32_t>(record.size()));
  EXPECT_EQ(this->Format().extraSize, 0u);
  ASSERT_NE(this->Format().extraData, nullptr);
  EXPECT_EQ(this->Format().extraData[0], 0u);
}

TYPED_TEST(FormatMediaStreamTest, LongerHeaderIsSkipped) {
  // A header length of 19 instead of 13 moves the words from offset 17 to 4 + 19 = 23. The reader
  // must take the known fields from the front and find the format by the stated length, or the
  // first word would not be 100.
  const std::vector<uint8_t> record = this->Record({0x55}, 13 + 6);
  this->mStream->UnSerialize(record.data(), static_cast<uint32_t>(record.size()));
  EXPECT_EQ(this->mStream->GetMainType(), TypeParam::kMainType);
  EXPECT_EQ(this->mStream->GetParam(), 77u);
  EXPECT_EQ(this->mStream->GetStreamNum(), 5u);
  EXPECT_EQ(this->Format().words[0], 100u);
  ASSERT_EQ(this->Format().extraSize, 1u);
  EXPECT_EQ(this->Format().extraData[0], 0x55);
}

TYPED_TEST(FormatMediaStreamTest, RecordRunningPastItsLengthChangesNothing) {
  const std::vector<uint8_t> good = this->Record({1, 2, 3});
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    size_t length;
  };
  // Each length cuts inside a different part. The long block's words end at 49, so 53 - 5 = 48
  // takes a byte of the last word, and 53 - 1 = 52 takes a byte of the extra length. The huge
  // values aim at 32-bit sums: 4 + 0xFFFFFFFF wraps to 3 and 53 + 0xFFFFFFFF to 52, both of which
  // would look as if they fit.
  std::vector<Case> cases = {
      {"header cut", good, 16},
      {"words cut", good, TypeParam::kFixedLength - 5},
      {"extra length cut", good, TypeParam::kFixedLength - 1},
      {"extra bytes cut", good, good.size() - 1},
      {"huge header length", WireBuilder(good).PatchU32(4, 0xFFFFFFFF).Take(), good.size()},
      {"huge extra length",
       WireBuilder(good).PatchU32(TypeParam::kFixedLength - 4, 0xFFFFFFFF).Take(), good.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exact = ExactCopy(c.record, c.length);
    EXPECT_EQ(CapturedStdout([&] {
                this->mStream->UnSerialize(exact.get(), static_cast<uint32_t>(c.length));
              }),
              kUnSerializeErrorLine);
    // The header is complete in five of the six cases and holds 77 and 5, so zeros here mean that
    // the whole record is checked before a field is stored. The stream is shared by the cases, so
    // a value let through by one would also show in the next.
    EXPECT_EQ(this->mStream->GetParam(), 0u);
    EXPECT_EQ(this->mStream->GetStreamNum(), 0u);
    EXPECT_EQ(this->Format().words[0], 0u);
    EXPECT_EQ(this->Format().extraData, nullptr);
  }
  EXPECT_EQ(CapturedStdout([&] { this->mStream->UnSerialize(nullptr, 100); }), kNullDataLine);
}

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
