/*
 * Checks an eight-byte program identifier: four bytes of PID text followed by a 32-bit CID, lowest
 * byte first. Identifiers are built from raw bytes, from text and number, by copy and by default,
 * then read back as bytes, as texts and as a number, which all have to agree. Comparison works on
 * the bytes, which is what lets identifiers serve as map keys.
 */
#include "receiver/ProgramId.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>

namespace Pelvane {
namespace Ortolan {
namespace {

using Bytes = std::array<uint8_t, 8>;

Bytes idBytes(const ProgramId& id) {
  Bytes out{};
  id.GetId(out.data());
  return out;
}

TEST(ProgramIdTest, TextAndRawBytesGiveTheSameIdentifier) {
  // 1234 is 0x04D2, stored as D2 04 00 00 after the four letters.
  const uint8_t raw[8] = {0x61, 0x62, 0x63, 0x64, 0xD2, 0x04, 0x00, 0x00};
  const ProgramId fromRaw(raw);
  const ProgramId fromText("abcd", 1234);
  EXPECT_TRUE(fromRaw == fromText);
  // Equal identifiers must not be less than each other either way, or a map would keep them as two
  // keys.
  EXPECT_FALSE(fromRaw < fromText);
  EXPECT_FALSE(fromText < fromRaw);
  for (const ProgramId* id : {&fromRaw, &fromText}) {
    EXPECT_EQ(id->ToString(), "abcd1234");
    EXPECT_EQ(id->GetCID(), 1234u);
    EXPECT_EQ(id->GetPID(), "abcd");
    EXPECT_EQ(std::memcmp(id->GetId(), raw, 8), 0);
  }
}

struct TextCase {
  std::string pid;
  uint32_t cid;
  Bytes bytes;
  std::string pidText;
  // Keeps the zero bytes of a short PID, which the recorded form leaves out.
  std::string printable;
  std::string recorded;  // as records print it
};

class ProgramIdTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ProgramIdTextTest, BuildsBytesAndTexts) {
  const TextCase& c = GetParam();
  const ProgramId id(c.pid, c.cid);
  EXPECT_EQ(idBytes(id), c.bytes);
  EXPECT_EQ(id.GetPID(), c.pidText);
  EXPECT_EQ(id.GetPID().size(), 4u);
  EXPECT_EQ(id.ToString(), c.printable);
  EXPECT_EQ(id.ToRecordString(), c.recorded);
  EXPECT_EQ(id.GetCID(), c.cid);
}

// Texts with zeros inside are given with a length, as a plain literal would end at the first zero.
// "\0" and "1" are separate literals because "\01" would be read as a single octal character. In
// the last row 0x01020304 is 16909060 in decimal and 4, 3, 2, 1 in bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgramIdTextTest,
    ::testing::Values(
        // Only the first four characters of a long PID count.
        TextCase{"abcdef", 7, {'a', 'b', 'c', 'd', 7, 0, 0, 0}, "abcd", "abcd7", "abcd7"},
        // A three-character PID keeps its terminating zero inside the texts.
        TextCase{"abc", 1, {'a', 'b', 'c', 0, 1, 0, 0, 0}, std::string("abc\0", 4),
                 std::string("abc\0" "1", 5), "abc1"},
        // Shorter still: the missing bytes are zero.
        TextCase{"a", 2, {'a', 0, 0, 0, 2, 0, 0, 0}, std::string("a\0\0\0", 4),
                 std::string("a\0\0\0" "2", 5), "a2"},
        TextCase{"", 3, {0, 0, 0, 0, 3, 0, 0, 0}, std::string(4, '\0'), std::string(4, '\0') + "3", "3"},
        TextCase{"abcd", 0, {'a', 'b', 'c', 'd', 0, 0, 0, 0}, "abcd", "abcd0", "abcd0"},
        TextCase{"abcd", 4294967295u, {'a', 'b', 'c', 'd', 0xFF, 0xFF, 0xFF, 0xFF}, "abcd",
                 "abcd4294967295", "abcd4294967295"},
        TextCase{"ABCD", 0x01020304u, {'A', 'B', 'C', 'D', 4, 3, 2, 1}, "ABCD", "ABCD16909060", "ABCD16909060"}));

TEST(ProgramIdTest, OrdersByBytesNotByNumericCid) {
  const ProgramId one("abcd", 1);      // 01 00 00 00
  const ProgramId big("abcd", 256);    // 00 01 00 00
  // The fifth byte decides, 00 against 01, so 256 sorts before 1.
  EXPECT_TRUE(big < one);
  EXPECT_FALSE(one < big);
  EXPECT_FALSE(one == big);
  // PID bytes decide first, compared unsigned.
  const uint8_t high[8] = {0xE0, 'b', 'c', 'd', 0, 0, 0, 0};
  const ProgramId highPid(high);
  // 0xE0 is above 'a' (0x61) only as an unsigned byte; as a signed one it would be -32 and sort
  // first.
  EXPECT_TRUE(one < highPid);
  EXPECT_FALSE(highPid < one);
}

TEST(ProgramIdTest, IdentifiersThatDifferOnlyInTheCidAreDifferentMapKeys) {
  std::map<ProgramId, int> channels;
  channels[ProgramId("abcd", 1)] = 1;
  channels[ProgramId("abcd", 2)] = 2;
  // Equals the first key, so it overwrites the value 1 with 3 and adds no entry.
  channels[ProgramId(std::string("abcd"), 1)] = 3;
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[ProgramId("abcd", 1)], 3);
}

TEST(ProgramIdTest, CopyAndAssignmentKeepEveryField) {
  const ProgramId original("wxyz", 99);
  const ProgramId copy(original);
  ProgramId assigned;
  ProgramId& result = (assigned = original);
  EXPECT_EQ(&result, &assigned);
  // The cast gives both pointers one type, which the braced list needs.
  for (const ProgramId* id : {&copy, static_cast<const ProgramId*>(&assigned)}) {
    EXPECT_TRUE(*id == original);
    EXPECT_EQ(id->ToString(), "wxyz99");
    EXPECT_EQ(id->GetPID(), "wxyz");
    EXPECT_EQ(id->GetCID(), 99u);
  }
}

// Unlike an identifier built from "" and a number, whose PID text is four zero bytes, a default
// one has texts of length zero, without even a "0" for the CID.
TEST(ProgramIdTest, DefaultIsZeroWithEmptyTexts) {
  const ProgramId id;
  EXPECT_EQ(idBytes(id), Bytes{});
  EXPECT_EQ(id.GetCID(), 0u);
  EXPECT_TRUE(id.GetPID().empty());
  EXPECT_TRUE(id.ToString().empty());
}

TEST(ProgramIdTest, OutputFormOfGetIdWritesExactlyEightBytes) {
  const ProgramId id("abcd", 1234);
  // Two bytes longer than an identifier; they must still hold 0xEE after the call.
  uint8_t out[10];
  std::memset(out, 0xEE, sizeof out);
  id.GetId(out);
  const uint8_t expected[10] = {0x61, 0x62, 0x63, 0x64, 0xD2, 0x04, 0x00, 0x00, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(out, expected, sizeof out), 0);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
