// The program entity: connecting to the agent's pipe, retrying while it is
// missing, refusing a listener of an untrusted account, reconnecting after
// the agent went away, and the order of what stop() leaves in the log.

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/CMemberThread.h"
#include "agent/CProgramEntityCtrl.h"
#include "agent/CRetryRecordThrottle.h"
#include "agent/CVirtualSNEntity.h"
#include "agent/VirtualSNEntityFactory.h"
#include "platform/log/Log.h"
#include "support/AgentRecords.h"
#include "support/posix/EntityFixture.h"
#include "support/LogRecorder.h"
#include "support/posix/TestAgent.h"
#include "support/WireBuilder.h"

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;


// Builds the text expected in a record. The caller's rest brings its own leading space.
std::string Text(const ProgramId& program, const std::string& rest) {
  return std::string(u8"频道 ") + DisplayNameOf(program) + rest;
}

class EntityTest : public EntityFixture {
 protected:
  void StartEntity() { EntityFixture::StartEntity("10.0.0.1", 7); }

  // Position of the first record of format among this entity's records.
  long IndexOf(const std::string& format) const {
    // Works on a snapshot, since the entity's threads may still be writing. The index counts all
    // records, not just those that match, so two results can be compared to see which record came
    // first. It is -1 when there is no match.
    const std::vector<LogRecord> all = mLog.records();
    for (size_t i = 0; i < all.size(); ++i) {
      if (AgentRecord(format, mProgram)(all[i])) return static_cast<long>(i);
    }
    return -1;
  }
};

TEST_F(EntityTest, RetriesAboutEvery50msUntilTheAgentListensThenConnects) {
  StartEntity();
  const auto start = mLog.waitFor(AgentRecord(kStart, mProgram), seconds(2));
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(start->level, LogLevel::Warning);
  EXPECT_EQ(start->text, Text(mProgram, u8" 对应的CProgramEntityCtrl start 成功 "));

  // At one attempt per 50 ms, 600 ms hold about 12 attempts. The range for the omitted count
  // further down rests on this number.
  std::this_thread::sleep_for(milliseconds(600));
  // The first failure is written; its repeats, one per 50 ms pause plus the
  // attempt itself, are left out for 10 s.
  const std::vector<LogRecord> failures = Records(kWaitFailed);
  // Only the first failure may appear, since the 10 s after which a counted record would follow
  // have not passed.
  EXPECT_EQ(failures.size(), 1u);
  EXPECT_TRUE(Records(kWaitFailedCounted).empty());
  ASSERT_FALSE(failures.empty());
  EXPECT_EQ(failures[0].level, LogLevel::Error);
  EXPECT_EQ(failures[0].module, 1024);
  EXPECT_EQ(failures[0].category, 200u);
  EXPECT_EQ(failures[0].text,
            Text(mProgram, u8" 连接服务器管道失败，错误号：" + std::to_string(ENOENT) +
                               u8"——CProgramEntityCtrl::connectToListenPipe()"));
  EXPECT_TRUE(Records(kConnected).empty());

  ASSERT_TRUE(mAgent.listen(mProgram));
  const auto listened = std::chrono::steady_clock::now();
  const auto connected = mLog.waitFor(AgentRecord(kConnected, mProgram), seconds(3));
  ASSERT_TRUE(connected.has_value());
  // Still retried every 50 ms: found soon after it listens.
  EXPECT_LT(std::chrono::steady_clock::now() - listened, seconds(1));
  EXPECT_EQ(connected->level, LogLevel::Warning);
  EXPECT_EQ(connected->text, Text(mProgram, u8" 连接服务器管道成功——CProgramEntityCtrl::connectToListenPipe()"));
  // Before it, how many were left out: generous for slow builds.
  const std::vector<LogRecord> omitted = Records(kOmittedBeforeConnect);
  ASSERT_EQ(omitted.size(), 1u);
  EXPECT_EQ(omitted[0].level, LogLevel::Warning);
  // Cuts off the known front of the text, so that stoul starts at the digits and stops at the
  // first character after them.
  const std::string count = omitted[0].text.substr(Text(mProgram, u8" 连接成功前又略去").size());
  EXPECT_GE(std::stoul(count), 3u) << omitted[0].text;
  // About 12 attempts less the one that was written, plus a few for the time until the listening
  // agent is found.
  EXPECT_LE(std::stoul(count), 14u) << omitted[0].text;
  ASSERT_TRUE(mAgent.waitForConnections(1, seconds(3)));
  const FrameFields frame{{1, 2, 3}, 4, 5, 1, 2};
  ASSERT_TRUE(mAgent.send(FrameMessage(frame)));
  ASSERT_TRUE(mChannel.waitForDeliveries(1, seconds(3)));
  EXPECT_EQ(mChannel.frames()[0].data, frame.data);
  // No further attempt while connected.
  const size_t failuresConnected = Records(kWaitFailed).size();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Records(kWaitFailed).size(), failuresConnected);
  EXPECT_EQ(mAgent.connections(), 1);
  // After the connection, the next failure is written at once, as a first.
  mAgent.stop();
  // The second record is the first failure of a new run. Without a reset at the connection it
  // would fall inside the 10 s and be left out.
  EXPECT_TRUE(mLog.waitForCount(kWaitFailed, 2, seconds(3)));
  EXPECT_TRUE(Records(kWaitFailedCounted).empty());
}

// Twenty channels without their agent: each writes its first failure, then
// one per interval (here 300 ms instead of 10 s) with the count left out.
TEST(EntityFloodTest, ChannelsWithoutAgentWriteTheFirstFailureThenOnePerIntervalWithTheCount) {
  // The level is shared by the whole program, so it is kept here to be put back at the end.
  const LogLevel level = Log::level();
  Log::setLevel(LogLevel::Off);
  // Must come before the entities are built. The default is restored before they start, and they
  // still run at 300 ms, so the interval is taken at construction.
  CRetryRecordThrottle::SetDefaultInterval(300);
  LogRecorder log;
  TestAgent agent;  // an empty pipe directory
  RecordingChannel channel;
  std::vector<ProgramId> programs;
  std::vector<std::unique_ptr<CProgramEntityCtrl>> entities;
  for (int i = 0; i < 20; ++i) {
    programs.push_back(UniqueProgram());
    entities.push_back(std::make_unique<CProgramEntityCtrl>("10.0.0.1", programs.back(), 7, "", &channel));
  }
  CRetryRecordThrottle::SetDefaultInterval(CRetryRecordThrottle::kIntervalMs);
  const auto started = std::chrono::steady_clock::now();
  for (auto& entity : entities) ASSERT_TRUE(entity->start());
  std::this_thread::sleep_for(milliseconds(1000));
  {
    // Stops all entities at once, one thread for each. Twenty stops in a row would let the later
    // entities run on through further intervals.
    std::vector<std::thread> stoppers;
    for (auto& entity : entities) stoppers.emplace_back([&entity] { entity->stop(); });
    for (std::thread& stopper : stoppers) stopper.join();
  }
  // One per full interval at most, however long the stops took.
  const auto ran = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started).count();
  for (const ProgramId& program : programs) {
    SCOPED_TRACE(DisplayNameOf(program));
    // Exactly one record in the plain form. Later ones carry a count and have a format of their
    // own.
    EXPECT_EQ(log.matching(AgentRecord(kWaitFailed, program)).size(), 1u);
    const std::vector<LogRecord> counted = log.matching(AgentRecord(kWaitFailedCounted, program));
    // 1000 ms hold three full intervals of 300 ms; two are enough, to allow for a slow start.
    EXPECT_GE(counted.size(), 2u);
    // The bound comes from the measured time, stops included: 1000 ms allow 3 records, 1250 ms
    // allow 4.
    EXPECT_LE(counted.size(), static_cast<size_t>(ran / 300));
    for (const LogRecord& record : counted) {
      // The count stands directly behind the last occurrence of this phrase.
      const size_t at = record.text.rfind(u8"此前略去");
      ASSERT_NE(at, std::string::npos) << record.text;
      // About six attempts per 300 ms.
      const unsigned long omitted = std::stoul(record.text.substr(at + std::string(u8"此前略去").size()));
      // Of about six attempts in an interval one is written itself, which leaves around five. The
      // range from 2 to 7 allows for slow or uneven pauses.
      EXPECT_GE(omitted, 2u) << record.text;
      EXPECT_LE(omitted, 7u) << record.text;
    }
  }
  Log::setLevel(level);
}

struct ConnectFailureCase {
  const char* name;
  const char* format;
  const char* middle;  // text between the display name and the error code
  int error;
};

// Makes GoogleTest print the case by name instead of dumping its bytes.
void PrintTo(const ConnectFailureCase& c, std::ostream* out) { *out << c.name; }

// WithParamInterface adds the parameter to a fixture that already exists, so EntityTest's helpers
// stay usable.
class ConnectFailureTest : public EntityTest, public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(ConnectFailureTest, IsRecordedWithTheSystemsCode) {
  const ConnectFailureCase& c = GetParam();
  // A copy, because one case extends the path while the agent's own directory must stay as it is.
  std::string directory = mAgent.directory();
  const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socketFd, 0);
  // The bind below creates the socket file, but listen is never called, so a connect is answered
  // with ECONNREFUSED. The ENOENT case takes neither branch: with no file in the directory, the
  // name is simply missing.
  if (c.error == ECONNREFUSED) {
    // A socket file that nobody listens on.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = mAgent.socketPath(PipeNameOf(mProgram));
    // Copies no terminator; the zeroed address supplies it as long as the path is shorter than
    // sun_path.
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  } else if (c.error == ENOTDIR) {
    // The pipe directory is a plain file.
    directory += "/plain";
    // The temporary stream writes and closes within this statement, so the file exists before the
    // entity starts. Using it as a directory makes the lookup fail with ENOTDIR.
    std::ofstream(directory) << "x";
    ::setenv("ORTOLAN_PIPE_DIR", directory.c_str(), 1);
  }
  // Started only now, so that its first attempt already meets the prepared directory.
  StartEntity();
  const auto failure = mLog.waitFor(AgentRecord(c.format, mProgram), seconds(3));
  ::close(socketFd);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->level, LogLevel::Error);
  EXPECT_EQ(failure->text, Text(mProgram, std::string(c.middle) + std::to_string(c.error) +
                                              u8"——CProgramEntityCtrl::connectToListenPipe()"));
  EXPECT_TRUE(Records(kConnected).empty());
  ::setenv("ORTOLAN_PIPE_DIR", mAgent.directory().c_str(), 1);
}

// A missing socket and one without a listener are recorded in the same format, while any path
// through a plain file gets the other one.
INSTANTIATE_TEST_SUITE_P(
    Causes, ConnectFailureTest,
    ::testing::Values(ConnectFailureCase{"NoSocketFile", kWaitFailed, u8" 连接服务器管道失败，错误号：", ENOENT},
                      ConnectFailureCase{"NobodyListening", kWaitFailed, u8" 连接服务器管道失败，错误号：",
                                         ECONNREFUSED},
                      ConnectFailureCase{"DirectoryIsAFile", kOpenFailed, u8" 创建管道文件句柄失败，错误号：",
                                         ENOTDIR}),
    [](const ::testing::TestParamInfo<ConnectFailureCase>& info) { return std::string(info.param.name); });

TEST_F(EntityTest, StopWhileConnectedAndIdleClosesThePipeAndRecordsInOrder) {
  ASSERT_TRUE(mAgent.listen(mProgram));
  StartEntity();
  ASSERT_TRUE(mLog.waitFor(AgentRecord(kConnected, mProgram), seconds(3)).has_value());
  // Idle between messages: one has been handled and the thread waits for the next.
  ASSERT_TRUE(mAgent.waitForConnections(1, seconds(3)));
  ASSERT_TRUE(mAgent.send(FrameMessage({{1}, 1, 1, 1, 1})));
  ASSERT_TRUE(mChannel.waitForDeliveries(1, seconds(3)));
  // The delivery is seen before the thread is back at its read, so this gives it time to get
  // there.
  std::this_thread::sleep_for(milliseconds(50));
  mEntity->stop();
  EXPECT_TRUE(mAgent.waitForClientClose(seconds(2)));

  // stop ends the pending read first, then the connection is destroyed, and only after that is the
  // stop recorded. The three positions pin down that order.
  const long readFailed = IndexOf(kReadFailed);
  const long destroyed = IndexOf(kDestroyed);
  const long stopped = IndexOf(kStopped);
  ASSERT_GE(readFailed, 0);
  EXPECT_GT(destroyed, readFailed);
  EXPECT_GT(stopped, destroyed);
  EXPECT_EQ(Records(kDestroyed)[0].text,
            Text(mProgram, u8" 对应的通信实体destroy成功——CProgramEntityCtrl::connectToListenPipe()"));
  EXPECT_EQ(Records(kStopped)[0].level, LogLevel::Warning);
  EXPECT_EQ(Records(kStopped)[0].text, Text(mProgram, u8" 对应的CProgramEntityCtrl stop成功"));
  EXPECT_TRUE(Records(kStopFailed).empty());

  // Stopped means stopped: no attempt, no delivery, no record afterwards.
  const size_t records = mLog.records().size();
  // The result is not checked, because the client end is already closed. What matters is that
  // nothing happens on the entity's side.
  mAgent.send(FrameMessage({{2}, 2, 2, 1, 1}));
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(mLog.records().size(), records);
  EXPECT_EQ(mChannel.deliveries(), 1u);
  EXPECT_EQ(mAgent.connections(), 1);
  mEntity.reset();
}

TEST_F(EntityTest, StopWhileTheAgentIsMissing) {
  StartEntity();
  ASSERT_TRUE(mLog.waitFor(AgentRecord(kWaitFailed, mProgram), seconds(3)).has_value());
  const auto before = std::chrono::steady_clock::now();
  // The agent never listened, so stop meets the entity in its retry loop and not in a read. That
  // is also why no read failure is expected below.
  mEntity->stop();
  // The notify thread is woken, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(900));
  const long destroyed = IndexOf(kDestroyed);
  ASSERT_GE(destroyed, 0);
  EXPECT_GT(IndexOf(kStopped), destroyed);
  EXPECT_TRUE(Records(kReadFailed).empty());
  EXPECT_TRUE(Records(kStopFailed).empty());
  mEntity.reset();
}

TEST_F(EntityTest, StopWithoutAThreadToWaitForFailsAtOnce) {
  // Built directly, since StartEntity would also start the threads. Without them stop has nothing
  // to wait for and must record the failure, not the success.
  mEntity = std::make_unique<CProgramEntityCtrl>("10.0.0.1", mProgram, 7, "http://payload/", &mChannel);
  mEntity->stop();
  const std::vector<LogRecord> failed = Records(kStopFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, LogLevel::Error);
  EXPECT_EQ(failed[0].text, Text(mProgram, u8" 对应的CProgramEntityCtrl stop失败"));
  EXPECT_TRUE(Records(kStopped).empty());
  mEntity.reset();
}

TEST_F(EntityTest, AgentThatGoesAndComesBackOnTheSamePathIsReconnected) {
  ASSERT_TRUE(mAgent.listen(mProgram));
  StartEntity();
  ASSERT_TRUE(mAgent.waitForConnections(1, seconds(3)));
  ASSERT_TRUE(mAgent.send(FrameMessage({{1}, 1, 0, 1, 1})));
  ASSERT_TRUE(mChannel.waitForDeliveries(1, seconds(3)));

  mAgent.stop();
  const auto readFailed = mLog.waitFor(AgentRecord(kReadFailed, mProgram), seconds(3));
  ASSERT_TRUE(readFailed.has_value());
  // The agent's closing of the pipe is reported as EPIPE. The comma is part of the search so that
  // a longer number beginning with the same digits does not match.
  EXPECT_NE(readFailed->text.find(u8"错误号：" + std::to_string(EPIPE) + ","), std::string::npos) << readFailed->text;
  // Waits until an attempt has failed while the agent is away, so the reconnection below really
  // starts from a missing socket.
  ASSERT_TRUE(mLog.waitFor(AgentRecord(kWaitFailed, mProgram), seconds(3)).has_value());

  ASSERT_TRUE(mAgent.listen(mProgram));
  // The count runs on across the agent's restart: 2 is the first connection plus the new one.
  ASSERT_TRUE(mAgent.waitForConnections(2, seconds(3)));
  const FrameFields again{{9, 9}, 2, 0, 1, 1};
  ASSERT_TRUE(mAgent.send(FrameMessage(again)));
  ASSERT_TRUE(mChannel.waitForDeliveries(2, seconds(3)));
  EXPECT_EQ(mChannel.frames()[1].data, again.data);
  EXPECT_TRUE(mLog.waitForCount(kConnected, 2, seconds(3)));
  EXPECT_EQ(Records(kConnected).size(), 2u);
}

// A listener run by another account: as root, a forked child takes uid and
// gid 65534 and listens in a directory it may write to.
class ForeignListener {
 public:
  // The parent returns at once, without knowing whether the child got as far as listening. started
  // only says that the fork worked, so the test has to wait for the socket file.
  explicit ForeignListener(const std::string& path) {
    mPid = ::fork();
    if (mPid == 0) {
      // Only system calls from here: the child of a threaded process.
      if (::syscall(SYS_setgid, 65534) != 0 || ::syscall(SYS_setuid, 65534) != 0) ::_exit(3);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.data(), path.size());
      // bind creates the file under the child's account, which is what the test later reads from
      // st_uid.
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          ::listen(fd, 8) != 0) {
        ::_exit(4);
      }
      // Accepts until killed; the parent ends it within seconds.
      for (int i = 0; i < 6000; ++i) {
        // Accepts and drops each client, so the connection itself succeeds and a refusal can only
        // come from the entity.
        const int client = ::accept(fd, nullptr, nullptr);
        if (client >= 0) ::close(client);
      }
      ::_exit(0);
    }
  }
  ~ForeignListener() {
    // The child may be blocked in accept, so it is killed outright and then reaped, which keeps it
    // from staying behind as a zombie.
    if (mPid > 0) {
      ::kill(mPid, SIGKILL);
      ::waitpid(mPid, nullptr, 0);
    }
  }
  // A copy would hold the same pid, and both destructors would kill and reap it.
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool started() const { return mPid > 0; }

 private:
  pid_t mPid = -1;
};

TEST_F(EntityTest, ListenerOfAnUntrustedAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  // An unset or empty variable lets the test run. With any other content uid 65534 might be
  // accepted, and no refusal would follow.
  if (const char* trusted = std::getenv("ORTOLAN_TRUSTED_UIDS"); trusted != nullptr && *trusted != '\0') {
    GTEST_SKIP() << "ORTOLAN_TRUSTED_UIDS may trust the other account";
  }
  // The directory belongs to the test's account, and the child needs write permission in it to
  // create its socket file.
  ASSERT_EQ(::chmod(mAgent.directory().c_str(), 0777), 0);
  const std::string path = mAgent.socketPath(PipeNameOf(mProgram));
  ForeignListener listener(path);
  ASSERT_TRUE(listener.started());
  struct stat info {};
  // Gives the child up to 200 times 10 ms, so 2 s, to bind. The stat after the loop turns a child
  // that never got there into a clear failure.
  for (int i = 0; i < 200 && ::stat(path.c_str(), &info) != 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Makes sure that the child really changed its account, or the test would say nothing about
  // foreign ones.
  ASSERT_EQ(info.st_uid, 65534u);

  StartEntity();
  ASSERT_TRUE(mLog.waitFor(kRefused, seconds(3)).has_value());
  // Retried at growing intervals, and recorded once for the run of
  // refusals, naming the account.
  std::this_thread::sleep_for(milliseconds(1500));
  const std::vector<LogRecord> refused = Records(kRefused);
  // 1.5 s leave room for several attempts, yet the run of refusals may leave only one record.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].text, Text(mProgram, u8" 管道服务端的账户 uid 65534 不受信任或无法确认，拒绝连接，错误号：" +
                                                std::to_string(EACCES) +
                                                u8"，重试间隔逐步加长——CProgramEntityCtrl::connectToListenPipe()"));
  EXPECT_TRUE(Records(kOpenFailed).empty());
  EXPECT_TRUE(Records(kConnected).empty());
  EXPECT_EQ(mChannel.deliveries(), 0u);
}

// Fails the next start of the thread named in gFailing, once.
std::atomic<const char*> gFailing{nullptr};
// Called with the name of the thread about to start; 0 lets it go ahead, and any other value is
// the error the start reports. The name is cleared before the failure is returned, so the next
// start of the same thread succeeds.
int32_t FailOnce(const char* name) {
  const char* failing = gFailing.load();
  if (failing == nullptr || std::strcmp(name, failing) != 0) return 0;
  gFailing = nullptr;
  return EAGAIN;
}

struct StartFaultCase {
  const char* name;
  const char* failing;  // thread whose start fails
  const char* what;     // what the link then reports
};

void PrintTo(const StartFaultCase& c, std::ostream* out) { *out << c.name; }

class StartFaultTest : public EntityTest, public ::testing::WithParamInterface<StartFaultCase> {
 protected:
  // The hook belongs to the class, not to one object, and would reach into later tests. Clearing
  // it here also covers a test that stopped at a failed assertion.
  void TearDown() override {
    CMemberThread::SetStartFault(nullptr);
    EntityTest::TearDown();
  }
};

TEST_P(StartFaultTest, SaysWhichThreadFailedAndTheNextStartStartsOnlyTheRest) {
  const StartFaultCase& c = GetParam();
  ASSERT_TRUE(mAgent.listen(mProgram));
  // Named before the hook is installed; with a null name FailOnce lets every thread start.
  gFailing = c.failing;
  CMemberThread::SetStartFault(&FailOnce);
  // The factory returns a raw pointer that the caller owns, hence the unique_ptr.
  std::unique_ptr<IVirtualSNEntity> link(createVirtualSNEntity("10.0.0.1", mProgram, 7, "http://payload/", &mChannel));
  ASSERT_NE(link, nullptr);
  EXPECT_FALSE(link->start());
  const IVirtualSNEntity::StartFailure why = link->lastStartFailure();
  EXPECT_EQ(std::string(why.what), c.what);
  // The code from FailOnce has to come through unchanged.
  EXPECT_EQ(why.error, EAGAIN);

  // The hook is still installed but has used up its one failure, so this start completes what the
  // first left undone.
  ASSERT_TRUE(link->start());
  ASSERT_TRUE(mAgent.waitForConnections(1, seconds(3)));
  ASSERT_TRUE(mAgent.send(FrameMessage({{1, 2}, 3, 4, 1, 5})));
  ASSERT_TRUE(mChannel.waitForDeliveries(1, seconds(3)));
  // Running: nothing more is started.
  EXPECT_TRUE(link->start());
  const std::vector<LogRecord> starts = Records(kStart);
  // One record for each call of start: the failed one, the one that succeeded, and the one made
  // while already running.
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].text, Text(mProgram, u8" 对应的CProgramEntityCtrl start 失败 "));
  EXPECT_EQ(starts[1].text, Text(mProgram, u8" 对应的CProgramEntityCtrl start 成功 "));
  link->stop();
  EXPECT_EQ(Records(kStopped).size(), 1u);
  // A single connection shows that the repeated starts did not set a second connecting thread to
  // work.
  EXPECT_EQ(mAgent.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, StartFaultTest,
                         ::testing::Values(StartFaultCase{"Notify", "notify", "notify线程启动失败"},
                                           StartFaultCase{"Connect", "connect", "connect线程启动失败"}),
                         [](const ::testing::TestParamInfo<StartFaultCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(VirtualSNEntityTest, FactoryBuildsALinkThatConnectsDeliversAndStops) {
  const LogLevel level = Log::level();
  Log::setLevel(LogLevel::Off);
  LogRecorder log;
  TestAgent agent;
  RecordingChannel channel;
  const ProgramId program = UniqueProgram();
  ASSERT_TRUE(agent.listen(program));
  {
    // The inner block destroys the link before the log and the agent are checked, so a second stop
    // record written by the destructor would be noticed.
    std::unique_ptr<IVirtualSNEntity> entity(
        createVirtualSNEntity("10.0.0.2", program, 1, "http://payload/", &channel));
    ASSERT_NE(entity, nullptr);
    // Shows that the factory built the real class, which the counterpart at the end rules out for
    // the fake.
    EXPECT_NE(dynamic_cast<CVirtualSNEntity*>(entity.get()), nullptr);
    ASSERT_TRUE(entity->start());
    ASSERT_TRUE(agent.waitForConnections(1, seconds(3)));
    const FrameFields frame{{4, 5, 6}, 7, 8, 1, 9};
    ASSERT_TRUE(agent.send(FrameMessage(frame)));
    ASSERT_TRUE(channel.waitForDeliveries(1, seconds(3)));
    EXPECT_EQ(channel.frames()[0].data, frame.data);
    entity->stop();
  }
  EXPECT_EQ(log.matching(AgentRecord(kStopped, program)).size(), 1u);
  EXPECT_TRUE(agent.waitForClientClose(seconds(2)));

  // The test hook still replaces what the factory builds.
  struct Fake : IVirtualSNEntity {
    bool start() override { return false; }
    void stop() override {}
  };
  // From here on the factory function returns a Fake, whatever arguments it is given.
  SetVirtualSNEntityFactory([](const std::string&, const ProgramId&, uint32_t, const std::string&,
                               IChannelDataArrived*) -> IVirtualSNEntity* { return new Fake(); });
  std::unique_ptr<IVirtualSNEntity> fake(createVirtualSNEntity("", program, 0, "", &channel));
  // Reset before the assertions, so that a failure below cannot leave later tests with the fake.
  SetVirtualSNEntityFactory(nullptr);
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(dynamic_cast<CVirtualSNEntity*>(fake.get()), nullptr);
  Log::setLevel(level);
}

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
