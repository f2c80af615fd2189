// The notify thread against a test master: the 12-byte notice while the
// agent's presence is not held, silence while it is or while the master's
// address is unusable, and the lines on standard output; and against
// neighbours that misbehave: a process that keeps the master's mutex, one
// that shrinks the master's block, a standard output that takes nothing or
// has lost its reader.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/CMasterNotifier.h"
#include "agent/CProgramEntityCtrl.h"
#include "os/NamedRobustMutex.h"
#include "platform/log/Log.h"
#include "support/TestPaths.h"
#include "support/posix/ForkedChild.h"
#include "support/LogRecorder.h"
#include "support/posix/TestAgent.h"
#include "support/posix/TestMaster.h"

extern char** environ;

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

bool FileExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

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
  if (mutex.create(kMasterMutexName) < 0 || mutex.lock(os::NamedRobustMutex::kInfinite) != 0) return true;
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
    const std::string out = StopEntity();
    // Failures reported while capturing went there too.
    if (HasFailure()) std::cerr << out;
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

// Waits for a stop that would hang on the old code without hanging the
// test: when it has not returned within the limit, `unblock` frees it.
int64_t TimedStop(std::unique_ptr<CProgramEntityCtrl>& entity, const std::function<void()>& unblock,
                  bool* hung) {
  const auto before = std::chrono::steady_clock::now();
  std::future<void> done = std::async(std::launch::async, [&entity] {
    entity->stop();
    entity.reset();
  });
  *hung = done.wait_for(seconds(10)) != std::future_status::ready;
  if (*hung) unblock();
  done.get();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - before).count();
}

// Another process holds the master's mutex and never lets go.
TEST_F(NotifyTest, MasterMutexHeldByAnotherProcessNeitherBlocksStopNorEndsTheRefreshes) {
  testhost::ForkedChild holder([](testhost::ForkedChild::Child& child) {
    os::NamedRobustMutex mutex;
    if (mutex.create(kMasterMutexName) < 0 || mutex.lock(os::NamedRobustMutex::kInfinite) != 0) child.fail();
    child.readyAndWait();
  });
  ASSERT_TRUE(holder.waitReady());
  StartEntity();
  // Two cycles whose wait runs out (at 0 s and 1.5 s); the stop comes in
  // the middle of the second wait.
  std::this_thread::sleep_for(milliseconds(1700));
  const std::string heldOut = ::testing::internal::GetCapturedStdout();
  mCapturing = false;
  const auto skipped = [this] {
    return mLog.matching(AgentRecord("频道 %s 等待master互斥量超过%u毫秒，跳过本次master地址刷新，已连续跳过%u次——"
                                     "CProgramEntityCtrl::notifyLoop()",
                                     mProgram));
  };
  // Only the first of a run of skipped refreshes gets a record.
  EXPECT_EQ(skipped().size(), 1u);
  EXPECT_EQ(CountOf(heldOut, "ret ==  "), 0u) << heldOut;

  bool hung = false;
  const int64_t stopMs = TimedStop(mEntity, [&holder] { holder.killAndReap(); }, &hung);
  EXPECT_FALSE(hung) << "stop waited for the process holding the master's mutex";
  RecordProperty("stop_ms_while_held", std::to_string(stopMs));

  // Once the holder is gone its mutex is taken over and the refreshes go on.
  holder.killAndReap();
  StartEntity();
  std::this_thread::sleep_for(milliseconds(1500));
  const std::string freedOut = StopEntity();
  EXPECT_GE(CountOf(freedOut, "ret ==  "), 1u) << freedOut;
}

// Another account holds the guard of the master mutex's name: opening the
// name waits, so it happens on the notify thread, never while the entity is
// made (under the manager's lock); each refresh meanwhile is skipped with a
// record naming the mutex, and they go on once the holder is gone.
TEST_F(NotifyTest, MasterMutexNameHeldByAnotherProcessDelaysNeitherTheEntityNorLaterRefreshes) {
  testhost::ForkedChild holder([](testhost::ForkedChild::Child& child) {
    if (!testhost::holdGuardByte(kMasterMutexName, false)) child.fail();
    child.readyAndWait();
  });
  ASSERT_TRUE(holder.waitReady());
  std::future<void> made = std::async(std::launch::async, [this] { StartEntity(); });
  ASSERT_EQ(made.wait_for(seconds(5)), std::future_status::ready) << "making the entity waits for the name";
  made.get();
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(mLog.matching(AgentRecord("频道 %s 打不开master互斥量%s，跳过本次master地址刷新，已连续跳过%u次——"
                                      "CProgramEntityCtrl::notifyLoop()",
                                      mProgram))
                .size(),
            1u);
  holder.killAndReap();
  std::this_thread::sleep_for(milliseconds(2500));
  const std::string out = StopEntity();
  EXPECT_GE(CountOf(out, "ret ==  "), 1u) << out;
}

// A process of the same account shrinks the master's block and grows it
// again, over and over, while the entity reads it every cycle (port 0).
TEST_F(NotifyTest, BlockShrunkWhileReadIsNoFault) {
  ASSERT_TRUE(mMaster.publish("127.0.0.1", 0));
  const int fd = ::shm_open(kMasterBlockName, O_RDWR | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  uint8_t content[kMasterBlockBytes] = {'1', '2', '7', '.', '0', '.', '0', '.', '1'};
  std::atomic<bool> run{true};
  std::atomic<uint32_t> shrinks{0};
  std::thread shrinker([&] {
    const auto end = std::chrono::steady_clock::now() + seconds(10);
    while (run && std::chrono::steady_clock::now() < end) {
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, kMasterBlockBytes) != 0 ||
          ::pwrite(fd, content, sizeof content, 0) != static_cast<ssize_t>(sizeof content)) {
        break;
      }
      ++shrinks;
    }
  });
  StartEntity();
  std::this_thread::sleep_for(milliseconds(3300));
  const std::string out = StopEntity();
  run = false;
  shrinker.join();
  ::close(fd);
  EXPECT_GT(shrinks.load(), 1000u);
  // Still alive to count them: every cycle found the block, whole or short.
  EXPECT_GE(CountOf(out, "ret ==  1\n"), 3u) << out;
}

// A helper process runs an entity with its standard output on a pipe that
// is full and never read, or whose reader is gone.
struct StdoutCase {
  const char* name;
  bool readerGone;
};

void PrintTo(const StdoutCase& c, std::ostream* out) { *out << c.name; }

class StdoutNeighbourTest : public ::testing::TestWithParam<StdoutCase> {};

TEST_P(StdoutNeighbourTest, HelperStopsPromptlySurvivesAndCountsTheDroppedLines) {
  // Takes this process's turn at the master's names; nothing is published,
  // so the helper's entity writes a line on every cycle.
  TestMaster master;
  ASSERT_TRUE(master.ready());
  int out[2];
  int err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  if (GetParam().readerGone) {
    ::close(out[0]);
    out[0] = -1;
  } else {
    // Filled, then blocking again, as a host's pipe nobody reads.
    const int flags = ::fcntl(out[1], F_GETFL);
    ASSERT_EQ(::fcntl(out[1], F_SETFL, flags | O_NONBLOCK), 0);
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 100000 && ::write(out[1], chunk.data(), chunk.size()) > 0; ++i) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(out[1], F_SETFL, flags), 0);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::string path = std::string(testpaths::kHelperDir) + "/notify_stdout_helper";
  std::string runMs = "2300";
  char* argv[] = {path.data(), runMs.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_EQ(spawned, 0);

  // Bounded wait; a helper hung in a write is killed by its pid.
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 1500 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(milliseconds(10));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  std::string report;
  char buffer[256];
  pollfd p{err[0], POLLIN, 0};
  while (::poll(&p, 1, 0) == 1) {
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(err[0]);
  if (out[0] >= 0) ::close(out[0]);

  ASSERT_TRUE(ended) << "the helper hung";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_EQ(WEXITSTATUS(status), 0) << report;
  unsigned long long dropped = 0;
  long long stopMs = -1;
  ASSERT_EQ(std::sscanf(report.c_str(), "dropped=%llu stop_ms=%lld", &dropped, &stopMs), 2) << report;
  // A cycle a second for 2.3 s, a line each.
  EXPECT_GE(dropped, 2u) << report;
  EXPECT_LE(dropped, 4u) << report;
  RecordProperty("stop_ms", std::to_string(stopMs));
}

INSTANTIATE_TEST_SUITE_P(Output, StdoutNeighbourTest,
                         ::testing::Values(StdoutCase{"FullPipe", false}, StdoutCase{"ReaderGone", true}),
                         [](const ::testing::TestParamInfo<StdoutCase>& info) {
                           return std::string(info.param.name);
                         });

// An agent killed with SIGKILL leaves its presence file behind but not its
// lock, so the master hears of it; an agent of the same program in another
// pipe directory neither stands in for the entity's agent nor takes its
// presence away.
TEST_F(NotifyTest, AKilledAgentIsReportedEverySecondUntilAnotherServes) {
  // The agent in a process of its own, which ends without cleaning up.
  testhost::ForkedChild agent([&](testhost::ForkedChild::Child& child) {
    if (!mAgent.createPresence(mProgram)) child.fail();
    child.readyAndWait();
  });
  ASSERT_TRUE(agent.waitReady());
  ASSERT_TRUE(mMaster.publish());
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

TEST_F(NotifyTest, AnAgentInAnotherPipeDirectoryCountsForNeither) {
  ASSERT_TRUE(mMaster.publish());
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

// A process that runs channels with no master at all (a fuzz target, the
// soak) gives its notify threads objects of its own: they read the address
// from that block, under that mutex, and never open the machine's. Outside
// the master-block tests' turns, as what it tests is that it needs none.
TEST(PrivateMasterObjects, NotifyThreadsUseTheObjectsTheProcessNamed) {
  const std::string own = "Global\\OrtolanNotifyTest." + std::to_string(::getpid());
  const std::string blockFile = "/OrtolanNotifyTest." + std::to_string(::getpid()) + ".block";
  const std::string mutexFile = "/OrtolanNotifyTest." + std::to_string(::getpid()) + ".mutex";
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);
  uint8_t block[kMasterBlockBytes] = {'1', '2', '7', '.', '0', '.', '0', '.', '1'};
  block[16] = static_cast<uint8_t>(port);
  block[17] = static_cast<uint8_t>(port >> 8);
  const int fd = ::shm_open(blockFile.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, block, sizeof block, 0), static_cast<ssize_t>(sizeof block));
  ::close(fd);

  CMasterNotifier::UseMasterObjects(own + ".mutex", own + ".block");
  const ProgramId program = UniqueProgram();
  RecordingChannel channel;
  ::testing::internal::CaptureStdout();
  auto entity = std::make_unique<CProgramEntityCtrl>("10.0.0.3", program, 2, "http://payload/", &channel);
  const bool started = entity->start();
  // The names the module gives them, not the test's POSIX paths of them:
  // the tests after this one in the process use these.
  CMasterNotifier::UseMasterObjects(Ortolan::kMasterMutexName, Ortolan::kMasterBlockName);
  bool noticed = false;
  bool mutexThere = false;
  for (int polls = 0; started && polls < 50 && !noticed; ++polls) {  // at most 5 s
    pollfd p{socket, POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    uint8_t notice[64];
    const ssize_t n = ::recv(socket, notice, sizeof notice, MSG_DONTWAIT);
    mutexThere = mutexThere || ::access(("/dev/shm" + mutexFile).c_str(), F_OK) == 0;
    noticed = n == static_cast<ssize_t>(kNoticeSize) && std::memcmp(notice + 4, program.GetId(), 8) == 0;
  }
  entity->stop();
  entity.reset();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::close(socket);
  ::shm_unlink(blockFile.c_str());
  ASSERT_TRUE(started);
  EXPECT_TRUE(noticed) << out;
  EXPECT_TRUE(mutexThere) << "the notify thread did not make the mutex named";
}

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
