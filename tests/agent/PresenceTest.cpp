// The notify thread against agents that crash or serve elsewhere: an agent
// killed with SIGKILL leaves its presence file behind but not its lock, so
// the master hears of it; an agent of the same program in another pipe
// directory neither stands in for the entity's agent nor takes its
// presence away.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent/CProgramEntityCtrl.h"
#include "platform/log/Log.h"
#include "support/ForkedChild.h"
#include "support/TestAgent.h"
#include "support/TestMaster.h"

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mLevel = Log::level();
    Log::setLevel(LogLevel::Off);
    ASSERT_TRUE(mMaster.ready());
    ASSERT_TRUE(mMaster.publish());
  }
  void TearDown() override {
    if (mEntity) mEntity->stop();
    mEntity.reset();
    if (mCapturing) {
      // Failures reported while capturing went there too.
      const std::string out = ::testing::internal::GetCapturedStdout();
      if (HasFailure()) std::cerr << out;
    }
    Log::setLevel(mLevel);
  }

  // An entity of mProgram whose pipe directory is mAgent's; its lines on
  // standard output are captured, not printed.
  void StartEntity() {
    ::testing::internal::CaptureStdout();
    mCapturing = true;
    mEntity = std::make_unique<CProgramEntityCtrl>("10.0.0.3", mProgram, 2, "http://payload/", &mChannel);
    ASSERT_TRUE(mEntity->start());
  }

  LogLevel mLevel = LogLevel::Warning;
  TestMaster mMaster;
  TestAgent mAgent;
  RecordingChannel mChannel;
  const ProgramId mProgram = UniqueProgram();
  std::unique_ptr<CProgramEntityCtrl> mEntity;
  bool mCapturing = false;
};

TEST_F(PresenceTest, AKilledAgentIsReportedEverySecondUntilAnotherServes) {
  // The agent in a process of its own, which ends without cleaning up.
  testhost::ForkedChild agent([&](testhost::ForkedChild::Child& child) {
    if (!mAgent.createPresence(mProgram)) child.fail();
    child.readyAndWait();
  });
  ASSERT_TRUE(agent.waitReady());
  StartEntity();
  EXPECT_TRUE(mMaster.collect(mProgram, milliseconds(1500)).empty());

  agent.killAndReap();
  const auto killed = steady_clock::now();
  EXPECT_TRUE(FileExists(mAgent.presencePath(mProgram)));
  const std::vector<Notice> notices = mMaster.collect(mProgram, milliseconds(4500));
  ASSERT_FALSE(notices.empty());
  EXPECT_LE(notices.front().at - killed, milliseconds(2000));
  // About one a second from then on.
  EXPECT_GE(notices.size(), 3u);
  EXPECT_LE(notices.size(), 6u);
  for (size_t i = 1; i < notices.size(); ++i) {
    EXPECT_GE(notices[i].at - notices[i - 1].at, milliseconds(500)) << i;
  }

  // A new agent takes the file over.
  ASSERT_TRUE(mAgent.createPresence(mProgram));
  // A cycle that had already looked may still send one.
  mMaster.collect(mProgram, milliseconds(1200));
  EXPECT_TRUE(mMaster.collect(mProgram, milliseconds(2200)).empty());
}

TEST_F(PresenceTest, AnAgentInAnotherPipeDirectoryCountsForNeither) {
  ASSERT_TRUE(mAgent.createPresence(mProgram));
  StartEntity();
  TestAgent elsewhere(false);
  ASSERT_NE(elsewhere.directory(), mAgent.directory());
  // The same program served in another directory and stopped cleanly.
  ASSERT_TRUE(elsewhere.createPresence(mProgram));
  elsewhere.removePresence();
  EXPECT_TRUE(FileExists(mAgent.presencePath(mProgram)));
  EXPECT_TRUE(mMaster.collect(mProgram, milliseconds(2500)).empty());

  // Now only the other directory has an agent of the program.
  ASSERT_TRUE(elsewhere.createPresence(mProgram));
  mAgent.removePresence();
  EXPECT_GE(mMaster.collect(mProgram, milliseconds(2500)).size(), 1u);
}

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
