// The notify thread against a test master: the 12-byte notice while the
// agent's presence is not held, silence while it is or while
// the master's address is unusable, and the lines on standard output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/CProgramEntityCtrl.h"
#include "os/NamedRobustMutex.h"
#include "platform/log/Log.h"
#include "support/LogRecorder.h"
#include "support/TestAgent.h"
#include "support/TestMaster.h"

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

size_t CountOf(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++count;
  return count;
}

std::string NoticeLine(const std::string& ip, uint16_t port) {
  return std::string(u8"发送通知命令给master：IP:") + ip + " Port:" + std::to_string(port) + "\n";
}

std::vector<uint8_t> ExpectedNotice(const ProgramId& program) {
  std::vector<uint8_t> notice = {0x64, 0x00, 0x00, 0x00};
  const uint8_t* id = program.GetId();
  notice.insert(notice.end(), id, id + 8);
  return notice;
}

// The master's block, looked at while holding the master's mutex, so that
// no entity is half-way through a refresh.
bool MasterBlockExists() {
  os::NamedRobustMutex mutex;
  if (mutex.create(kMasterMutexName) < 0 || mutex.lock(os::ProcessMutex::kInfinite) != 0) return true;
  const int fd = ::shm_open(kMasterBlockName, O_RDONLY, 0);
  mutex.unlock();
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// An entity without an agent on its pipe, whose standard output is captured
// while it runs.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mLevel = Log::level();
    Log::setLevel(LogLevel::Off);
    ASSERT_TRUE(mMaster.ready());
  }
  void TearDown() override {
    StopEntity();
    Log::setLevel(mLevel);
  }

  void StartEntity() {
    ::testing::internal::CaptureStdout();
    mCapturing = true;
    mEntity = std::make_unique<CProgramEntityCtrl>("10.0.0.3", mProgram, 2, "http://payload/", &mChannel);
    ASSERT_TRUE(mEntity->start());
  }
  // What the entity wrote to standard output.
  std::string StopEntity() {
    if (mEntity) mEntity->stop();
    mEntity.reset();
    if (!mCapturing) return "";
    mCapturing = false;
    return ::testing::internal::GetCapturedStdout();
  }

  LogLevel mLevel = LogLevel::Warning;
  LogRecorder mLog;
  TestMaster mMaster;
  TestAgent mAgent;
  RecordingChannel mChannel;
  const ProgramId mProgram = UniqueProgram();
  std::unique_ptr<CProgramEntityCtrl> mEntity;
  bool mCapturing = false;
};

TEST_F(NotifyTest, NoticeOnceASecondWhileTheAgentIsAbsent) {
  ASSERT_TRUE(mMaster.publish());
  StartEntity();

  const std::vector<Notice> absent = mMaster.collect(mProgram, milliseconds(3300));
  EXPECT_GE(absent.size(), 2u);
  EXPECT_LE(absent.size(), 5u);
  for (size_t i = 0; i < absent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(absent[i].bytes, ExpectedNotice(mProgram));
    if (i > 0) {
      EXPECT_GE(absent[i].at - absent[i - 1].at, milliseconds(500));
    }
  }

  ASSERT_TRUE(mAgent.createPresence(mProgram));
  // A cycle that had already looked may still send one.
  mMaster.collect(mProgram, milliseconds(1200));
  EXPECT_TRUE(mMaster.collect(mProgram, milliseconds(2200)).empty());

  mAgent.removePresence();
  EXPECT_FALSE(mMaster.collect(mProgram, milliseconds(2500)).empty());

  const std::string out = StopEntity();
  EXPECT_GE(CountOf(out, NoticeLine("127.0.0.1", mMaster.port())), 3u) << out;
  // Once the port is known the block is re-read only every 1800 cycles.
  EXPECT_GE(CountOf(out, "ret ==  1\n"), 1u) << out;
  EXPECT_LE(CountOf(out, "ret ==  1\n"), 2u) << out;
  EXPECT_EQ(CountOf(out, "ret ==  0\n"), 0u) << out;
  // Nothing of this goes to the log.
  EXPECT_TRUE(mLog.matching([](const LogRecord& r) { return r.text.find("master") != std::string::npos; })
                  .empty());
}

struct UnusableAddress {
  const char* name;
  bool emptyIp;
};

void PrintTo(const UnusableAddress& c, std::ostream* out) { *out << c.name; }

class UnusableAddressTest : public NotifyTest, public ::testing::WithParamInterface<UnusableAddress> {};

TEST_P(UnusableAddressTest, SendsNothing) {
  const bool emptyIp = GetParam().emptyIp;
  ASSERT_TRUE(mMaster.publish(emptyIp ? "" : "127.0.0.1", emptyIp ? mMaster.port() : 0));
  StartEntity();
  EXPECT_TRUE(mMaster.collect(mProgram, milliseconds(2600)).empty());
  const std::string out = StopEntity();
  EXPECT_EQ(out.find(u8"发送通知命令给master"), std::string::npos) << out;
  if (emptyIp) {
    EXPECT_GE(CountOf(out, "ret ==  1\n"), 1u) << out;
    EXPECT_LE(CountOf(out, "ret ==  1\n"), 2u) << out;
  } else {
    // Port 0 counts as unknown: the block is read on every cycle.
    EXPECT_GE(CountOf(out, "ret ==  1\n"), 2u) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, UnusableAddressTest,
                         ::testing::Values(UnusableAddress{"EmptyIp", true}, UnusableAddress{"PortZero", false}),
                         [](const ::testing::TestParamInfo<UnusableAddress>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(NotifyTest, WithoutAMasterTheBlockIsCreatedAndRemovedEverySecond) {
  // The master lock is held but nothing is published.
  StartEntity();
  std::this_thread::sleep_for(milliseconds(2300));
  const std::string out = StopEntity();
  EXPECT_GE(CountOf(out, "ret ==  0\n"), 2u) << out;
  EXPECT_EQ(CountOf(out, "ret ==  1\n"), 0u) << out;
  EXPECT_EQ(out.find(u8"发送通知命令给master"), std::string::npos) << out;
  EXPECT_FALSE(MasterBlockExists());
}

TEST_F(NotifyTest, AFailingSendDoesNotEndTheThread) {
  // Not an address inet_addr can read: the send goes to the broadcast
  // address and the system refuses it, so every cycle's send throws.
  ASSERT_TRUE(mMaster.publish("no.such.host", mMaster.port()));
  StartEntity();
  // An exception leaving the thread would end the process here.
  std::this_thread::sleep_for(milliseconds(2300));
  const auto before = std::chrono::steady_clock::now();
  const std::string out = StopEntity();
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(900));
  EXPECT_EQ(out.find(u8"发送通知命令给master"), std::string::npos) << out;
  EXPECT_GE(CountOf(out, "ret ==  1\n"), 1u) << out;
}

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
