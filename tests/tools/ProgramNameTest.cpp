// The host's check of a program URL against the plug-in's own reading of it:
// whatever play() takes, the host takes as the same program, and whatever
// play() refuses with -2002, the host refuses; the one difference is a PID
// the plug-in would cut.

#include <gtest/gtest.h>

#include <string>

#include "agent/AgentNames.h"
#include "common/AgentPath.h"
#include "common/ProgramName.h"
#include "receiver/LiveReceiver.h"
#include "receiver/ProgramId.h"

namespace {

using Pelvane::Ortolan::LiveReceiver;

TEST(ProgramName, AgreesWithThePluginsReading) {
  const char* const urls[] = {"ABCD-1234", "abcd-1234", "ABCD--1234", "-abcd-1234", "---abcd-1234", "ABCD-1234-x",
                              "abcd-1234-anything-else", "abcd-+7", "a-0", "abcd-4294967295", "abcd-007",
                              "abcd-", "abcd-12a", "abcd-4294967296", "abcd- 12", "abcd", "", "---", "abcd-0x10",
                              "abcd-+", "abcd-++1", "a c-1", "abcd-99999999999999999999", "abcd-1-"};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    std::string why;
    const auto name = tools::readProgramName(url, &why);
    bool plays = true;
    std::string id;
    try {
      id = LiveReceiver::ParseUrl(url).ToString();
    } catch (const std::exception&) {
      plays = false;
    }
    EXPECT_EQ(name.has_value(), plays) << why;
    if (name && plays) {
      EXPECT_EQ(Pelvane::Ortolan::ProgramId(name->pid, name->cid).ToString(), id);
    } else if (!name) {
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(ProgramName, RefusesAPidThePluginWouldCut) {
  std::string why;
  EXPECT_NO_THROW(LiveReceiver::ParseUrl("abcdef-1"));
  EXPECT_FALSE(tools::readProgramName("abcdef-1", &why));
  EXPECT_NE(why.find("would play abcd"), std::string::npos) << why;
}

// The host looks for the agent where the plug-in does: the same display
// name (signed CID), the same encoding of the bytes an object name cannot hold.
TEST(ProgramName, AgentPathIsThePluginsPath) {
  for (const char* url : {"abcd-1234", "a-0", "ab%c-7", "a/b-4294967295", "x\x01y-2147483648", "q\\r-5"}) {
    SCOPED_TRACE(url);
    std::string why;
    const auto name = tools::readProgramName(url, &why);
    ASSERT_TRUE(name) << why;
    const Pelvane::Ortolan::ProgramId id = LiveReceiver::ParseUrl(url);
    const std::string display = Pelvane::Ortolan::AgentDisplayName(id.GetId(), id.GetCID());
    EXPECT_EQ(tools::agentDisplayName(*name), display);
    EXPECT_EQ(tools::agentPipePath("/some/dir", *name),
              Pelvane::Ortolan::AgentPipePath("/some/dir", Pelvane::Ortolan::AgentPipeName(display)));
  }
}

}  // namespace
