// Names derived from a program: the display name every record opens with,
// and the encoded names of the agent's pipe and presence object. Where they
// sit, and how '\\' is encoded, differ between the systems: posix/ and
// win32/ beside this file.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "agent/AgentNames.h"

namespace Pelvane {
namespace Ortolan {
namespace {

struct NameCase {
  const char* name;
  std::string pid;  // 4 bytes
  uint32_t cid;
  std::string display;
  std::string pipeFile;      // the pipe's name as encoded for the system
  std::string presenceFile;  // the presence object's, likewise
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.name; }

class AgentNamesTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(AgentNamesTest, DerivesEveryName) {
  const NameCase& c = GetParam();
  ASSERT_EQ(c.pid.size(), 4u);
  const std::string display = AgentDisplayName(reinterpret_cast<const uint8_t*>(c.pid.data()), c.cid);
  EXPECT_EQ(display, c.display);
  EXPECT_EQ(AgentPipeName(display), c.display + "listenPipeName");
  EXPECT_EQ(AgentEventName(display), c.display + "Condition");
  EXPECT_EQ(EncodeObjectName(AgentPipeName(display)), c.pipeFile);
  EXPECT_EQ(EncodeObjectName(AgentEventName(display)), c.presenceFile);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, AgentNamesTest,
    ::testing::Values(
        NameCase{"ShortPid", std::string("AB\0\0", 4), 7, "AB7", "AB7listenPipeName", "AB7Condition"},
        NameCase{"FullPid", "ABCD", 1, "ABCD1", "ABCD1listenPipeName", "ABCD1Condition"},
        NameCase{"LargestCid", "abcd", 4294967295u, "abcd-1", "abcd-1listenPipeName", "abcd-1Condition"},
        NameCase{"CidWithTopBit", "abcd", 2147483648u, "abcd-2147483648", "abcd-2147483648listenPipeName",
                 "abcd-2147483648Condition"},
        NameCase{"EmptyPid", std::string("\0BCD", 4), 5, "5", "5listenPipeName", "5Condition"},
        // A PID byte must not lead the name into another directory.
        NameCase{"SlashAndPercent", "a/%b", 3, "a/%b3", "a%2F%25b3listenPipeName", "a%2F%25b3Condition"},
        NameCase{"ControlByte", "\x01\x1f" "ab", 9, "\x01\x1f" "ab9", "%01%1Fab9listenPipeName",
                 "%01%1Fab9Condition"},
        NameCase{"HighBytesKept", "\xB2\xE2..", 0, "\xB2\xE2..0", "\xB2\xE2..0listenPipeName",
                 "\xB2\xE2..0Condition"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

TEST(EncodeObjectNameTest, EncodesOnlyWhatCouldRedirectTheName) {
  EXPECT_EQ(EncodeObjectName(""), "");
  EXPECT_EQ(EncodeObjectName("../x"), "..%2Fx");
  EXPECT_EQ(EncodeObjectName("%2F"), "%252F");
  EXPECT_EQ(EncodeObjectName(std::string("a\0b", 3)), "a%00b");
  EXPECT_EQ(EncodeObjectName(" ~\x7f"), " ~\x7f");
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
