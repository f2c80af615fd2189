// Where the agent's pipe and presence object sit on POSIX: a socket and a
// file in the pipe directory, under their encoded names. '\' is an ordinary
// byte of a file name there and is kept.

#include <gtest/gtest.h>

#include <string>

#include "agent/AgentNames.h"

namespace Pelvane {
namespace Ortolan {
namespace {

TEST(AgentPathsTest, PipeAndPresenceAreFilesInThePipeDirectory) {
  struct Case {
    std::string display;
    std::string pipe;
    std::string presence;
  };
  const Case cases[] = {
      {"AB7", "/run/agents/AB7listenPipeName", "/run/agents/AB7Condition"},
      {"a/%b3", "/run/agents/a%2F%25b3listenPipeName", "/run/agents/a%2F%25b3Condition"},
      {"G\\ab1", "/run/agents/G\\ab1listenPipeName", "/run/agents/G\\ab1Condition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(AgentPipePath("/run/agents", AgentPipeName(c.display)), c.pipe);
    EXPECT_EQ(AgentPresencePath("/run/agents", AgentEventName(c.display)), c.presence);
  }
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
