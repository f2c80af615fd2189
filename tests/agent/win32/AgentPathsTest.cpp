// Where the agent's pipe and presence object sit on Windows: the pipe in the
// pipe namespace, the presence event under its encoded name without any
// prefix. '\' is encoded, so that a PID byte cannot lead the name into
// another object namespace such as "Global\".

#include <gtest/gtest.h>

#include <string>

#include "agent/AgentNames.h"

namespace Pelvane {
namespace Ortolan {
namespace {

TEST(AgentPathsTest, PipeIsInThePipeNamespaceAndTheEventHasNoPrefix) {
  struct Case {
    std::string display;
    std::string pipe;
    std::string presence;
  };
  const Case cases[] = {
      {"AB7", "\\\\.\\Pipe\\AB7listenPipeName", "AB7Condition"},
      {"a/%b3", "\\\\.\\Pipe\\a%2F%25b3listenPipeName", "a%2F%25b3Condition"},
      {"G\\ab1", "\\\\.\\Pipe\\G%5Cab1listenPipeName", "G%5Cab1Condition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(AgentPipePath("\\\\.\\Pipe", AgentPipeName(c.display)), c.pipe);
    EXPECT_EQ(AgentPresencePath("\\\\.\\Pipe", AgentEventName(c.display)), c.presence);
  }
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
