// The agent program as the plug-in meets it: started as its own process in
// a private pipe directory, read by a small client that takes the messages
// apart with the module's own readers.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/Scratch.h"
#include "agent/AgentNames.h"
#include "media/FrameMessage.h"
#include "media/MediaFrame.h"
#include "media/ProfileMessage.h"
#include "media/ProgramProfile.h"
#include "os/PresenceFile.h"
#include "receiver/ProgramId.h"
#include "support/TestPaths.h"
#include "support/posix/LoopbackSockets.h"
#include "support/posix/TestAgent.h"
#include "support/Releaser.h"
#include "tools/agent/FormatWords.h"
#include "tools/common/SyntheticFrame.h"

// Runs the real ortolan-agent executable and checks what it prints, serves on its Unix sockets,
// leaves on disk and returns on exit. AgentToolTest gives a test a fresh directory and a program
// name; Start spawns an AgentProcess there and waits for "ready", after which a Client may
// connect. Messages then pass from Client::readMessage through ProfileOf or FrameOf into
// FlowCheck, which follows the sequence of one connection. Tests that expect a refusal build
// AgentProcess themselves, because Start treats a missing "ready" as a failure. Waits for output,
// messages and a normal exit have deadlines, so a hanging agent fails a test instead of blocking
// it.
extern char** environ;

namespace {

using Pelvane::Ortolan::MediaFrame;
using Pelvane::Ortolan::ProgramProfile;

// Generous: the agent may run under a sanitizer on a busy machine.
constexpr int kWaitMs = 15000;
// 10 * 1024 * 1024 bytes. Client::readMessage checks the announced length against it before it
// allocates, so a garbled length word cannot ask for gigabytes.
constexpr uint32_t kMaxMessage = 10485760;

// Serves for deadlines, which a change of the wall clock must not move, and for comparison with
// the agent's frame stamps. The latter works across processes because CLOCK_MONOTONIC is one clock
// for the whole machine.
int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The cast comes before the multiplication so that the product is computed in 64 bits even where
  // time_t is narrower.
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

using testhost::Releaser;
using ProfilePtr = std::unique_ptr<ProgramProfile, Releaser>;
using FramePtr = std::unique_ptr<MediaFrame, Releaser>;

// A program no other test process serves at the same time; the PID is given
// to the agent in upper case, which it must serve lower-cased.
struct Program {
  // Passed to the agent after --program.
  std::string argument;  // e.g. "K3F0-7"
  // Goes into the socket and presence names, and ends the agent's "client connected" and "client
  // gone" lines.
  std::string display;   // e.g. "k3f07"

  // Builds the path with the module's own name functions, so the tests look exactly where those
  // functions place the socket for this display name.
  std::string socketIn(const std::string& directory) const {
    return Pelvane::Ortolan::AgentPipePath(directory, Pelvane::Ortolan::AgentPipeName(display));
  }
  std::string presenceIn(const std::string& directory) const {
    return Pelvane::Ortolan::AgentPresencePath(directory, Pelvane::Ortolan::AgentEventName(display));
  }
};

// The PID text separates test processes and the counter separates calls within one process, so two
// programs in the same test differ by their CID. The display name is derived from the PID as
// generated, while the argument carries the upper-case form.
Program UniqueProgram() {
  static std::atomic<uint32_t> counter{1};
  const std::string pid = testhost::UniquePidText();
  const uint32_t cid = counter.fetch_add(1);
  std::string upper = pid;
  // toupper is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Program program;
  program.argument = upper + "-" + std::to_string(cid);
  const Pelvane::Ortolan::ProgramId id(pid, cid);
  program.display = Pelvane::Ortolan::AgentDisplayName(id.GetId(), cid);
  return program;
}

// Uses lstat, so a symbolic link counts as existing even when its target does not. A failure of
// any kind reads as "no file".
bool FileExists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The identity of the file at path; 0 when there is none.
ino_t InodeOf(const std::string& path) {
  struct stat info {};
  // A file that is replaced at the same path shows up as a different number, which is how the
  // tests tell "still the same file" from "another one of that name".
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The agent as a child process with its standard output on a pipe.
class AgentProcess {
 public:
  // Its standard error goes to errorPath when one is given.
  AgentProcess(const std::string& pipeDirectory, const std::vector<std::string>& arguments,
               const std::string& errorPath = {}) {
    int fds[2];
    // Close-on-exec keeps the agent from inheriting either end under its original number; the copy
    // that dup2 makes as descriptor 1 does not carry the flag. If the pipe cannot be made, mPid
    // stays -1 and started() is false.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    mOut = fds[0];
    std::vector<std::string> argv = {std::string(testpaths::kToolsDir) + "/ortolan-agent"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    // The pointers are taken after argv has its final size. Growing the vector later could move
    // the strings and leave args dangling. The null at the end is what exec expects.
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      // 17 is the length of "ORTOLAN_PIPE_DIR=" with its equals sign. An inherited setting is
      // dropped, so the one added below is the single value the agent can see.
      if (std::strncmp(*e, "ORTOLAN_PIPE_DIR=", 17) != 0) env.push_back(*e);
    }
    env.push_back("ORTOLAN_PIPE_DIR=" + pipeDirectory);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Makes the pipe's write end the agent's standard output. Standard error stays that of the
    // test unless errorPath redirects it.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    if (!errorPath.empty()) {
      posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    // args[0] is a full path and posix_spawn does not search PATH, so the agent from the tools
    // directory runs and not an installed one. The parent's copy of the write end is closed
    // afterwards; while it stayed open, readLine would never see the end of the output.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) == 0) mPid = pid;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  // Ends it as an operator would, so that it removes its names; SIGKILL only
  // when it does not go.
  ~AgentProcess() {
    // waitExit sets mPid to -1 once the child is reaped, so the SIGKILL branch runs just for an
    // agent that outlived the full wait.
    if (mPid > 0) signalAndWait(SIGTERM);
    if (mPid > 0) {
      ::kill(mPid, SIGKILL);
      int status = 0;
      // Reaps the killed child so that no zombie stays behind; a wait interrupted by a signal is
      // taken up again.
      while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (mOut >= 0) ::close(mOut);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Says that the spawn succeeded and the child has not been reaped yet; it turns false again
  // after a successful waitExit.
  bool started() const { return mPid > 0; }

  // The next line of its standard output, without the line break; none at
  // the end of the output or when nothing came in time.
  std::optional<std::string> readLine(int timeoutMs = kWaitMs) {
    // One deadline covers the whole call, so output that trickles in without a line break cannot
    // extend the wait.
    const int64_t deadline = MonotonicNs() + int64_t{timeoutMs} * 1000000;
    for (;;) {
      const size_t end = mBuffer.find('\n');
      if (end != std::string::npos) {
        std::string line = mBuffer.substr(0, end);
        mBuffer.erase(0, end + 1);
        return line;
      }
      const int64_t left = (deadline - MonotonicNs()) / 1000000;
      pollfd p{mOut, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(mOut, chunk, sizeof chunk);
      // 0 is the end of the output, reached when the agent's write end is closed. Callers cannot
      // tell this from a timeout, as both give nullopt.
      if (n <= 0) return std::nullopt;
      mBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // Its exit status once it has ended by itself within timeoutMs; -1 when it
  // did not, or was ended by a signal.
  int waitExit(int timeoutMs = kWaitMs) {
    const int64_t deadline = MonotonicNs() + int64_t{timeoutMs} * 1000000;
    while (mPid > 0 && MonotonicNs() < deadline) {
      int status = 0;
      const pid_t done = ::waitpid(mPid, &status, WNOHANG);
      if (done == mPid) {
        // Forgets the PID as soon as it is reaped: the system may give it to another process,
        // which the destructor must not signal.
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // Returns what waitExit returns: the exit status of an agent that handles the signal and exits,
  // and -1 for one the signal kills, as SIGKILL does.
  int signalAndWait(int signal) {
    if (mPid > 0) ::kill(mPid, signal);
    return waitExit();
  }

 private:
  pid_t mPid = -1;
  int mOut = -1;
  // Bytes read from the pipe but not yet returned as a line.
  std::string mBuffer;
};

// A reader of one connection to the agent, every read bounded in time.
class Client {
 public:
  Client() = default;
  ~Client() {
    if (mFd >= 0) ::close(mFd);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Meant to be called once per Client: the destructor closes the one descriptor held in mFd.
  bool connect(const std::string& path) {
    mFd = tooltest::connectUnixSocket(path);
    return mFd >= 0;
  }

  // Up to size bytes; fewer when the agent closed or time ran out.
  size_t read(uint8_t* out, size_t size, int timeoutMs = kWaitMs) {
    const int64_t deadline = MonotonicNs() + int64_t{timeoutMs} * 1000000;
    size_t got = 0;
    while (got < size) {
      // Rounded down to whole milliseconds, so a timeout of 0 leaves the loop before the socket is
      // touched. endsNow(0) relies on this to report just what an earlier read has found.
      const int64_t left = (deadline - MonotonicNs()) / 1000000;
      pollfd p{mFd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::recv(mFd, out + got, size - got, 0);
      if (n <= 0) {
        mEnded = true;
        break;
      }
      got += static_cast<size_t>(n);
    }
    return got;
  }

  // One whole message, or none.
  std::optional<std::vector<uint8_t>> readMessage(int timeoutMs = kWaitMs) {
    std::vector<uint8_t> message(8);
    if (read(message.data(), 8, timeoutMs) != 8) return std::nullopt;
    const uint32_t length = tools::getU32(message.data());
    // Below 8 the subtraction further down would wrap around; above the limit the length is taken
    // as garbage.
    if (length < 8 || length > kMaxMessage) return std::nullopt;
    message.resize(length);
    if (read(message.data() + 8, length - 8, timeoutMs) != length - 8) return std::nullopt;
    return message;
  }

  // True when the agent closes the connection with no further byte.
  bool endsNow(int timeoutMs = kWaitMs) {
    uint8_t byte = 0;
    return read(&byte, 1, timeoutMs) == 0 && mEnded;
  }

 private:
  int mFd = -1;
  bool mEnded = false;
};

// The type is the second word of the envelope: 4 for a profile, 5 for a frame. The message must
// hold at least 8 bytes, which readMessage guarantees.
uint32_t TypeOf(const std::vector<uint8_t>& message) { return tools::getU32(message.data() + 4); }

// Output printed during the parse counts as a failure, so standard output is captured around the
// reader and must be empty. The checks are EXPECTs, so the caller gets the profile object even
// after a mismatch.
ProfilePtr ProfileOf(const std::vector<uint8_t>& message) {
  ProfilePtr profile(new ProgramProfile());
  EXPECT_EQ(TypeOf(message), 4u);
  testing::internal::CaptureStdout();
  Pelvane::Ortolan::ReadProfileMessage(message.data(), static_cast<uint32_t>(message.size()), profile.get());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "profile did not read cleanly";
  return profile;
}

// The reader must report exactly the message's size as consumed; a frame with bytes left over, or
// one cut short, fails here.
FramePtr FrameOf(const std::vector<uint8_t>& message) {
  FramePtr frame(new MediaFrame());
  EXPECT_EQ(TypeOf(message), 5u);
  EXPECT_EQ(Pelvane::Ortolan::ReadFrameMessage(message.data(), static_cast<uint32_t>(message.size()), frame.get()),
            static_cast<int32_t>(message.size()));
  return frame;
}

// The cast is unchecked, so the caller must name the block that fits the stream; the tests use
// LongFormatBlock for video at index 0 and ShortFormatBlock for audio at index 1. The reference
// copies nothing, so the profile has to be kept while it is in use.
template <typename Block>
const Block& FormatOf(const ProgramProfile& profile, size_t index) {
  return *static_cast<const Block*>(profile.GetStreams()->at(index)->GetFormat());
}

class AgentToolTest : public testing::Test {
 protected:
  // Starts the agent serving mProgram with the given options and waits for
  // its "ready".
  std::unique_ptr<AgentProcess> Start(std::vector<std::string> options) {
    // Put in front because an --input ahead of the first --program is refused. Further --program
    // options may follow in the caller's list.
    options.insert(options.begin(), {"--program", mProgram.argument});
    auto agent = std::make_unique<AgentProcess>(mDir.path(), options);
    EXPECT_TRUE(agent->started());
    EXPECT_EQ(agent->readLine(), "ready");
    return agent;
  }

  std::string Socket() const { return mProgram.socketIn(mDir.path()); }
  std::string Presence() const { return mProgram.presenceIn(mDir.path()); }
  // As the plug-in sees it.
  bool Present() const { return os::presenceHeld(Presence()); }

  // Whatever an agent that had to be killed left behind goes with it.
  Pelvane::Ortolan::test::TempDir mDir;
  // One program per test object. The agent lives in the test body, so it is stopped before these
  // members, and with them the directory, are destroyed.
  const Program mProgram = UniqueProgram();
};

// What a synthetic flow must look like, frame by frame.
struct FlowCheck {
  uint32_t gop = 25;
  uint32_t fps = 25;
  uint32_t audioFps = 50;
  // A missing entry starts at 0, so the first frame of a stream must carry sequence 0 and every
  // later one exactly one more. A lost, repeated or reordered frame fails.
  std::map<uint32_t, uint64_t> next;  // expected sequence per stream
  // Taken from the first frame and then required of the others.
  std::optional<uint32_t> epoch;
  uint64_t videoFrames = 0;

  // An ASSERT leaves just this function, so loops wrap the call in ASSERT_NO_FATAL_FAILURE to stop
  // the test as well.
  void check(const MediaFrame& frame) {
    tools::SyntheticFrame synthetic;
    ASSERT_TRUE(tools::readSyntheticFrame(frame.GetData(), frame.GetSize(), synthetic));
    ASSERT_EQ(synthetic.streamNum, frame.GetStreamNum());
    ASSERT_LE(frame.GetStreamNum(), 1u);
    if (!epoch) epoch = synthetic.epoch;
    EXPECT_EQ(synthetic.epoch, *epoch);
    ASSERT_EQ(synthetic.sequence, next[synthetic.streamNum]++) << "stream " << synthetic.streamNum;
    if (synthetic.streamNum == 0) {
      ++videoFrames;
      // With gop 5 the video frames 0, 5, 10 and so on are key frames with flag 1, the others have
      // 0. Audio frames carry 1 throughout.
      EXPECT_EQ(frame.GetFlags(), synthetic.sequence % gop == 0 ? 1u : 0u) << synthetic.sequence;
      // Times are in units of 1/90000 s: video frame 3 at 25 fps is due at 3 * 90000 / 25 = 10800,
      // audio frame 3 at 50 a second at 5400. Multiplying first keeps the rounding from adding up
      // over many frames.
      EXPECT_EQ(frame.GetPts(), static_cast<int64_t>(synthetic.sequence * 90000 / fps));
    } else {
      EXPECT_EQ(frame.GetFlags(), 1u);
      EXPECT_EQ(frame.GetPts(), static_cast<int64_t>(synthetic.sequence * 90000 / audioFps));
    }
  }
};

// Requires video as stream 0 and audio as stream 1, the order FlowCheck relies on. The display
// name in the profile shows which program answered.
void ExpectSyntheticProfile(const std::vector<uint8_t>& message, const std::string& display) {
  ProfilePtr profile = ProfileOf(message);
  ASSERT_EQ(profile->GetStreams()->size(), 2u);
  const iptv::IMediaStream* video = profile->GetStreams()->at(0);
  const iptv::IMediaStream* audio = profile->GetStreams()->at(1);
  EXPECT_EQ(video->GetMainType(), 0u);
  EXPECT_EQ(video->GetStreamNum(), 0u);
  EXPECT_EQ(audio->GetMainType(), 1u);
  EXPECT_EQ(audio->GetStreamNum(), 1u);
  EXPECT_EQ(FormatOf<iptv::LongFormatBlock>(*profile, 0).words[tools::agent::kVideoCodec],
            tools::agent::fourcc("ORTL"));
  EXPECT_STREQ(profile->GetTextA(), display.c_str());
}

TEST_F(AgentToolTest, EveryConnectionGetsItsOwnSyntheticFlow) {
  // The agent inherits it.
  const mode_t umask = ::umask(077);
  auto agent = Start({"--rate", "max", "--gop", "5"});
  ::umask(umask);
  EXPECT_TRUE(Present());
  struct stat info {};
  ASSERT_EQ(::lstat(Socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // A plug-in of another account must get at both, whatever the umask: it
  // connects to the socket and reads the presence file, whose lock only
  // this account may hold.
  EXPECT_EQ(info.st_mode & 0777, 0666u);
  ASSERT_EQ(::lstat(Presence().c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(info.st_uid, ::geteuid());

  Client first;
  Client second;
  ASSERT_TRUE(first.connect(Socket()));
  ASSERT_TRUE(second.connect(Socket()));
  // Both connections are to the same program, so the two lines are equal and their order does not
  // matter.
  EXPECT_EQ(agent->readLine(), "client connected " + mProgram.display);
  EXPECT_EQ(agent->readLine(), "client connected " + mProgram.display);

  std::vector<uint32_t> epochs;
  // The second connection is read after the first has delivered its 301 messages. Its FlowCheck
  // still demands sequence 0 at the start, which a flow shared between clients would not meet.
  for (Client* client : {&first, &second}) {
    auto profile = client->readMessage();
    ASSERT_TRUE(profile);
    ExpectSyntheticProfile(*profile, mProgram.display);
    FlowCheck flow;
    flow.gop = 5;
    uint32_t keySize = 0;
    uint32_t deltaSize = 0;
    for (int i = 0; i < 300; ++i) {
      auto message = client->readMessage();
      ASSERT_TRUE(message) << i;
      FramePtr frame = FrameOf(*message);
      ASSERT_NO_FATAL_FAILURE(flow.check(*frame));
      // Without --stamp the field stays 0.
      EXPECT_EQ(frame->GetAux64(), 0);
      // The conditional picks the variable to assign to, so each keeps the size of the latest key
      // or delta frame.
      if (frame->GetStreamNum() == 0) (frame->GetFlags() == 1 ? keySize : deltaSize) = frame->GetSize();
    }
    // 2 Mbit/s in groups of 5 at 25 fps: one key frame of 4 parts, 4 of 1.
    EXPECT_EQ(keySize, 25000u);
    // 2,000,000 bits a second are 250,000 bytes, or 10,000 per frame at 25 fps. A group of 5 has
    // 50,000 bytes in 4 + 4 * 1 = 8 parts of 6,250, and the key frame takes 4 of them: 25,000.
    EXPECT_EQ(deltaSize, 6250u);
    // Time order: two audio frames to a video frame.
    EXPECT_NEAR(static_cast<double>(flow.next[1]), 2.0 * flow.next[0], 2.0);
    epochs.push_back(*flow.epoch);
  }
  // The epoch tells one connection's flow from another's, even though both come from the same
  // agent and program.
  EXPECT_NE(epochs[0], epochs[1]);
}

TEST_F(AgentToolTest, AClientThatStopsReadingHoldsUpNobody) {
  // At the normal pace of 25 video and 50 audio frames a second, the 5000 frames below would take
  // over a minute.
  auto agent = Start({"--rate", "max"});
  // Connects first and reads nothing until the other client is done, so an agent that writes to
  // its clients in turn with blocking sends would get stuck on it.
  Client stalled;
  ASSERT_TRUE(stalled.connect(Socket()));
  Client reader;
  ASSERT_TRUE(reader.connect(Socket()));
  ASSERT_TRUE(reader.readMessage());
  FlowCheck flow;
  // Far more than the socket buffers of the stalled connection hold.
  for (int i = 0; i < 5000; ++i) {
    auto message = reader.readMessage();
    ASSERT_TRUE(message) << i;
    ASSERT_NO_FATAL_FAILURE(flow.check(*FrameOf(*message)));
  }
  // The stalled client still gets its own flow from the start.
  auto profile = stalled.readMessage();
  ASSERT_TRUE(profile);
  EXPECT_EQ(TypeOf(*profile), 4u);
  auto message = stalled.readMessage();
  ASSERT_TRUE(message);
  FlowCheck stalledFlow;
  // A fresh FlowCheck accepts nothing but sequence 0 here: the agent must have kept this client's
  // place and not skipped ahead to the present.
  stalledFlow.check(*FrameOf(*message));
}

TEST_F(AgentToolTest, RealtimeFramesArePacedAndStamped) {
  auto agent = Start({"--fps", "50", "--stamp"});
  Client client;
  // Taken before the connection is made, so it is a lower bound for every stamp of this flow.
  const int64_t connected = MonotonicNs();
  ASSERT_TRUE(client.connect(Socket()));
  ASSERT_TRUE(client.readMessage());
  FlowCheck flow;
  flow.fps = 50;
  std::map<uint32_t, int64_t> lastAux;
  // Runs until video frame 25 has come. From frame 0 that is 25 gaps of 20 ms, or 500 ms; the
  // checks at the end ask for 450 ms and leave the rest as tolerance.
  while (flow.videoFrames < 26) {
    auto message = client.readMessage();
    ASSERT_TRUE(message);
    FramePtr frame = FrameOf(*message);
    ASSERT_NO_FATAL_FAILURE(flow.check(*frame));
    const int64_t aux = frame->GetAux64();
    EXPECT_GE(aux, connected);
    EXPECT_LE(aux, MonotonicNs());
    // Compared per stream, since video and audio are stamped independently. A missing entry is 0,
    // so the first stamp of a stream passes.
    EXPECT_GT(aux, lastAux[frame->GetStreamNum()]);
    lastAux[frame->GetStreamNum()] = aux;
  }
  // Video frames 0 to 25 at 50 fps span half a second at the least.
  EXPECT_GE(lastAux[0] - connected, 450000000);
  // The stamps could be spread out although the frames were sent in one burst; this checks the
  // time of arrival too.
  EXPECT_GE(MonotonicNs() - connected, 450000000);
}

// The names in this and the later case tables become part of the test names, so they must be
// unique within their table and made of letters and digits.
struct FaultCase {
  const char* name;
  std::vector<std::string> options;
  // The profile counts as the first of them, frames follow.
  size_t wholeMessages;  // before the connection ends
  bool halfMessage;      // then the first half of one more
};

class AgentFaultTest : public AgentToolTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(AgentFaultTest, EachConnectionEndsAsTold) {
  std::vector<std::string> options = GetParam().options;
  // At full rate the connection reaches its end without waiting for the frames' due times.
  options.insert(options.end(), {"--rate", "max"});
  auto agent = Start(options);
  // Every connection, not only the first.
  for (int connection = 0; connection < 2; ++connection) {
    SCOPED_TRACE(connection);
    Client client;
    ASSERT_TRUE(client.connect(Socket()));
    EXPECT_EQ(agent->readLine(), "client connected " + mProgram.display);
    for (size_t i = 0; i < GetParam().wholeMessages; ++i) {
      auto message = client.readMessage();
      ASSERT_TRUE(message) << i;
      EXPECT_EQ(TypeOf(*message), i == 0 ? 4u : 5u);
    }
    if (GetParam().halfMessage) {
      uint8_t envelope[8];
      ASSERT_EQ(client.read(envelope, 8), 8u);
      const uint32_t length = tools::getU32(envelope);
      // Keeps the subtraction below from wrapping: half of 36 is 18, which still leaves 10 bytes
      // behind the envelope.
      ASSERT_GE(length, 36u);
      // Larger than the half that is expected, so the read goes on until the connection ends and
      // surplus bytes would show in the count.
      std::vector<uint8_t> rest(length);
      // The half is counted with the envelope: of a 100-byte message 50 bytes arrive, 8 already
      // read and 42 here.
      EXPECT_EQ(client.read(rest.data(), rest.size()), length / 2 - 8);
    }
    EXPECT_TRUE(client.endsNow());
    // Waiting for this line also keeps the agent's output in step for the next round, which
    // expects "client connected" next.
    EXPECT_EQ(agent->readLine(), "client gone " + mProgram.display);
  }
}

// --close-after N ends the connection after N whole messages. --close-mid-body N cuts message N,
// so N - 1 whole ones come before it: 3 gives two whole messages and a half. With both options
// given, the one reached first decides, which is the cut in message 2 before the limit of 5.
INSTANTIATE_TEST_SUITE_P(
    Faults, AgentFaultTest,
    testing::Values(FaultCase{"CloseAtOnce", {"--close-after", "0"}, 0, false},
                    FaultCase{"CloseAfterProfile", {"--close-after", "1"}, 1, false},
                    FaultCase{"CloseAfterThree", {"--close-after", "3"}, 3, false},
                    FaultCase{"HalfAProfile", {"--close-mid-body", "1"}, 0, true},
                    FaultCase{"HalfTheThirdMessage", {"--close-mid-body", "3"}, 2, true},
                    FaultCase{"HalfBeforeTheLimit", {"--close-mid-body", "2", "--close-after", "5"}, 1, true}),
    [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

TEST_F(AgentToolTest, BadEnvelopeBytesFollowTheProfile) {
  // The hex text mixes upper and lower case on purpose of coverage: both must give the same bytes.
  auto agent = Start({"--rate", "max", "--bad-envelope", "FFffffff05000000"});
  Client client;
  ASSERT_TRUE(client.connect(Socket()));
  auto profile = client.readMessage();
  ASSERT_TRUE(profile);
  EXPECT_EQ(TypeOf(*profile), 4u);
  uint8_t bytes[8] = {};
  // Read raw, because readMessage would take the four FF bytes as a length far above kMaxMessage
  // and give up. Exactly 8 bytes are taken, which leaves the next read at the start of a real
  // message.
  ASSERT_EQ(client.read(bytes, 8), 8u);
  const uint8_t expected[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
  // The frames go on behind them.
  auto frame = client.readMessage();
  ASSERT_TRUE(frame);
  FlowCheck flow;
  // The first frame must still have sequence 0, so the inserted bytes replace no frame.
  flow.check(*FrameOf(*frame));
}

struct EndCase {
  const char* name;
  int signal;  // 0: --duration ends it
};

class AgentEndTest : public AgentToolTest, public testing::WithParamInterface<EndCase> {};

TEST_P(AgentEndTest, LeavesNoSocketOrPresenceFileBehind) {
  const Program other = UniqueProgram();
  // Start puts the fixture's own program in front, so this one agent serves two programs and has
  // two sockets and two presence files to remove.
  std::vector<std::string> options = {"--program", other.argument};
  if (GetParam().signal == 0) options.insert(options.end(), {"--duration", "2"});
  auto agent = Start(options);
  for (const Program* program : {&mProgram, &other}) {
    EXPECT_TRUE(os::presenceHeld(program->presenceIn(mDir.path()))) << program->display;
    EXPECT_TRUE(FileExists(program->socketIn(mDir.path()))) << program->display;
  }
  Client client;
  // A client is connected while the agent ends, so the shutdown is tested with a connection open
  // and not just when idle.
  ASSERT_TRUE(client.connect(other.socketIn(mDir.path())));
  EXPECT_EQ(agent->readLine(), "client connected " + other.display);
  ASSERT_TRUE(client.readMessage());

  // In the duration case nothing is sent, and waitExit must see the agent end by itself.
  const int status = GetParam().signal != 0 ? agent->signalAndWait(GetParam().signal) : agent->waitExit();
  EXPECT_EQ(status, 0);
  // The agent has already exited, but what it wrote is still in the pipe.
  EXPECT_EQ(agent->readLine(), "client gone " + other.display);
  // No line may follow; with the agent gone, the pipe reports its end at once instead of running
  // into the timeout.
  EXPECT_EQ(agent->readLine(), std::nullopt);
  // The connection ends with the agent, whatever it had sent.
  std::vector<uint8_t> rest(1 << 20);
  // Drains what was sent before the end. The buffer of 1 MiB must be larger than that, because the
  // read has to run into the end of the connection for mEnded to be set; endsNow(0) then just asks
  // for it.
  client.read(rest.data(), rest.size());
  EXPECT_TRUE(client.endsNow(0));
  for (const Program* program : {&mProgram, &other}) {
    EXPECT_FALSE(FileExists(program->presenceIn(mDir.path()))) << program->display;
    EXPECT_FALSE(FileExists(program->socketIn(mDir.path()))) << program->display;
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, AgentEndTest,
                         testing::Values(EndCase{"Sigterm", SIGTERM}, EndCase{"Sigint", SIGINT},
                                         EndCase{"Duration", 0}),
                         [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(AgentToolTest, StaleSocketFileIsReplacedAndOtherFilesAreLeftAlone) {
  // What an agent that was killed leaves behind.
  {
    // bind creates the socket file and close does not remove it, so a path remains on which nobody
    // listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Socket().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  {
    auto agent = Start({"--rate", "max"});
    Client client;
    ASSERT_TRUE(client.connect(Socket()));
    ASSERT_TRUE(client.readMessage());
    // The clean stop also removes the socket file, which frees the path for the ordinary file
    // written next.
    EXPECT_EQ(agent->signalAndWait(SIGTERM), 0);
  }

  std::ofstream(Socket()) << "not a socket";
  // Built directly, since no "ready" is expected. A regular file at the socket's path may be
  // somebody's data, so the agent has to give up instead of replacing it as it did the stale
  // socket.
  AgentProcess refused(mDir.path(), {"--program", mProgram.argument});
  EXPECT_EQ(refused.readLine(), std::nullopt);
  EXPECT_NE(refused.waitExit(), 0);
  EXPECT_TRUE(FileExists(Socket()));
  // A refused start must not leave a presence file that announces a program nobody serves.
  EXPECT_FALSE(FileExists(Presence()));
}

TEST_F(AgentToolTest, ASecondAgentForTheSameProgramIsRefused) {
  auto agent = Start({});
  // Noted before the second agent starts. Present() alone would not reveal that the file had been
  // removed and made anew.
  const ino_t presence = InodeOf(Presence());
  AgentProcess second(mDir.path(), {"--program", mProgram.argument});
  EXPECT_EQ(second.readLine(), std::nullopt);
  EXPECT_NE(second.waitExit(), 0);
  // The first one still serves, with its own presence.
  EXPECT_TRUE(Present());
  EXPECT_EQ(InodeOf(Presence()), presence);
  Client client;
  ASSERT_TRUE(client.connect(Socket()));
  EXPECT_TRUE(client.readMessage());
}

TEST_F(AgentToolTest, AKilledAgentsPresenceEndsAndTheNextOneTakesItOver) {
  {
    auto agent = Start({});
    ASSERT_TRUE(Present());
    // The result is -1 for a process ended by a signal and is of no interest. What matters is the
    // wait: once the child is reaped its lock is gone, so the checks below do not race with its
    // end.
    agent->signalAndWait(SIGKILL);
  }
  // Its file stays, its lock does not.
  EXPECT_TRUE(FileExists(Presence()));
  EXPECT_FALSE(Present());
  // The left-over presence file must not stop the new agent, which takes the lock on it and later
  // removes it.
  auto next = Start({});
  EXPECT_TRUE(Present());
  Client client;
  ASSERT_TRUE(client.connect(Socket()));
  EXPECT_TRUE(client.readMessage());
  EXPECT_EQ(next->signalAndWait(SIGTERM), 0);
  EXPECT_FALSE(FileExists(Presence()));
}

TEST_F(AgentToolTest, AgentsInTwoPipeDirectoriesLeaveEachOtherAlone) {
  auto agent = Start({});
  // A second directory with the same program: the refusal seen for a second agent applies within
  // one directory, not across the machine.
  Pelvane::Ortolan::test::TempDir elsewhere;
  {
    AgentProcess other(elsewhere.path(), {"--program", mProgram.argument});
    EXPECT_EQ(other.readLine(), "ready");
    EXPECT_TRUE(os::presenceHeld(mProgram.presenceIn(elsewhere.path())));
    EXPECT_EQ(other.signalAndWait(SIGTERM), 0);
  }
  // The agent that stopped has removed its own files, and those of the first, which have the same
  // names in the other directory, must be untouched.
  EXPECT_FALSE(FileExists(mProgram.presenceIn(elsewhere.path())));
  EXPECT_TRUE(Present());
  EXPECT_TRUE(FileExists(Socket()));
}

TEST_F(AgentToolTest, ACleanStopRemovesOnlyItsOwnPresenceFile) {
  auto agent = Start({});
  // Someone moves the agent's file away and puts another in its place.
  const std::string moved = Presence() + ".moved";
  // A rename keeps the inode and the lock, so the agent still holds its file, but its path now
  // leads to a different one.
  ASSERT_EQ(::rename(Presence().c_str(), moved.c_str()), 0);
  std::ofstream(Presence()) << "not the agent's";
  const ino_t replacement = InodeOf(Presence());
  EXPECT_EQ(agent->signalAndWait(SIGTERM), 0);
  // The file at the path is not the one the agent made, so removal by name alone would fail here.
  // The moved file stays too, as the agent knows no path to it.
  EXPECT_EQ(InodeOf(Presence()), replacement);
  EXPECT_TRUE(FileExists(moved));
}

// make is a plain function pointer, so the lambdas in the table cannot capture and are handed the
// paths as arguments.
struct KindCase {
  const char* name;
  // Makes something other than a presence file at path, in directory.
  bool (*make)(const std::string& path, const std::string& directory);
};

class AgentPresenceKindTest : public AgentToolTest, public testing::WithParamInterface<KindCase> {};

TEST_P(AgentPresenceKindTest, IsRefusedAndLeftAlone) {
  ASSERT_TRUE(GetParam().make(Presence(), mDir.path()));
  // lstat looks at the object itself. With stat, a link would be judged by its target and the
  // dangling one would give an error.
  struct stat before {};
  ASSERT_EQ(::lstat(Presence().c_str(), &before), 0);
  AgentProcess agent(mDir.path(), {"--program", mProgram.argument});
  ASSERT_TRUE(agent.started());
  EXPECT_EQ(agent.readLine(), std::nullopt);
  // Greater than 0 demands an exit by the agent's own decision: -1 would mean that it hung or was
  // ended by a signal.
  EXPECT_GT(agent.waitExit(), 0);
  struct stat after {};
  ASSERT_EQ(::lstat(Presence().c_str(), &after), 0);
  // The same inode and mode mean the object was neither replaced nor had its permissions changed.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_FALSE(FileExists(Socket()));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AgentPresenceKindTest,
    testing::Values(KindCase{"SymbolicLink",
                             [](const std::string& path, const std::string& directory) {
                               // The target is an ordinary file that could be opened and locked
                               // through the link, so the refusal must come from the link itself.
                               const std::string target = directory + "/target";
                               std::ofstream(target) << "";
                               return ::symlink(target.c_str(), path.c_str()) == 0;
                             }},
                    KindCase{"DanglingSymbolicLink",
                             [](const std::string& path, const std::string& directory) {
                               // An open with O_CREAT that follows links would create the missing
                               // target here and appear to succeed.
                               return ::symlink((directory + "/nothing").c_str(), path.c_str()) == 0;
                             }},
                    KindCase{"Directory",
                             [](const std::string& path, const std::string&) {
                               return ::mkdir(path.c_str(), 0755) == 0;
                             }},
                    KindCase{"Fifo", [](const std::string& path, const std::string&) {
                               // Opening a FIFO can block until its other end is opened. An agent
                               // stuck that way runs into the timeouts and fails the exit check.
                               return ::mkfifo(path.c_str(), 0644) == 0;
                             }}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

struct ArgumentCase {
  const char* name;
  std::vector<std::string> arguments;  // "@" stands for a valid PID-CID
};

class AgentArgumentTest : public AgentToolTest, public testing::WithParamInterface<ArgumentCase> {};

// The placeholder is filled in here because the table is built before the fixture has its unique
// program.
TEST_P(AgentArgumentTest, IsRefusedBeforeServing) {
  std::vector<std::string> arguments = GetParam().arguments;
  for (std::string& argument : arguments) {
    if (argument == "@") argument = mProgram.argument;
  }
  AgentProcess agent(mDir.path(), arguments);
  ASSERT_TRUE(agent.started());
  EXPECT_EQ(agent.readLine(), std::nullopt);
  const int status = agent.waitExit();
  // An error status of its own is required, so a crash by a signal or a hang, both -1, does not
  // count as a refusal.
  EXPECT_GT(status, 0);
  EXPECT_FALSE(FileExists(Presence()));
}

// The boundary cases: "abcde" has one character more than the four of "abcd", and 4294967296 is
// 2^32, one more than a 32-bit CID can hold. "InputWithoutProgram" has a valid program, but after
// the --input that needs it. A missing input is refused at start with --rate max, while at the
// normal pace AgentRefusedFileTest expects the agent to serve and report it.
INSTANTIATE_TEST_SUITE_P(
    Arguments, AgentArgumentTest,
    testing::Values(ArgumentCase{"NoProgram", {}}, ArgumentCase{"NoDash", {"--program", "abcd"}},
                    ArgumentCase{"LongPid", {"--program", "abcde-1"}},
                    ArgumentCase{"EmptyPid", {"--program", "-1"}},
                    ArgumentCase{"CidNotANumber", {"--program", "abcd-12x"}},
                    ArgumentCase{"CidTooLarge", {"--program", "abcd-4294967296"}},
                    ArgumentCase{"SameProgramTwice", {"--program", "@", "--program", "@"}},
                    ArgumentCase{"InputWithoutProgram", {"--input", "clip.mp4", "--program", "@"}},
                    ArgumentCase{"InputMissingAtFullRate",
                                 {"--program", "@", "--input", "/nonexistent/clip.mp4", "--rate", "max"}},
                    ArgumentCase{"ConfigWithProgram", {"--program", "@", "--config", "/nonexistent.toml"}},
                    ArgumentCase{"ConfigMissing", {"--config", "/nonexistent/agent.toml"}},
                    ArgumentCase{"UnknownLogLevel", {"--program", "@", "--log-level", "loud"}},
                    ArgumentCase{"ZeroFps", {"--program", "@", "--fps", "0"}},
                    ArgumentCase{"UnknownRate", {"--program", "@", "--rate", "slow"}},
                    ArgumentCase{"OddHex", {"--program", "@", "--bad-envelope", "abc"}},
                    ArgumentCase{"NotHex", {"--program", "@", "--bad-envelope", "zz"}},
                    ArgumentCase{"ZeroMidBody", {"--program", "@", "--close-mid-body", "0"}},
                    ArgumentCase{"NegativeDuration", {"--program", "@", "--duration", "-1"}},
                    ArgumentCase{"MissingValue", {"--program", "@", "--gop"}},
                    ArgumentCase{"UnknownOption", {"--program", "@", "--loud"}}),
    [](const testing::TestParamInfo<ArgumentCase>& info) { return std::string(info.param.name); });

TEST_F(AgentToolTest, HelpGoesToStandardOutput) {
  AgentProcess agent(mDir.path(), {"--help"});
  auto line = agent.readLine();
  ASSERT_TRUE(line);
  // rfind with position 0 can match just at the start, so this is a test for the prefix.
  EXPECT_EQ(line->rfind("usage: ortolan-agent", 0), 0u) << *line;
  EXPECT_EQ(agent.waitExit(), 0);
}

// --- Media file ---------------------------------------------------------------

bool HasStartCode(const uint8_t* data, uint32_t size) {
  return size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
}

// The NAL unit types in Annex B data.
std::vector<int> NalTypes(const uint8_t* data, uint32_t size) {
  std::vector<int> types;
  for (uint32_t i = 0; i + 3 < size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      types.push_back(data[i + 3] & 0x1F);
      // Together with the loop's own step this moves on to the byte behind the NAL header.
      i += 3;
    }
  }
  return types;
}

bool Contains(const std::vector<int>& types, int type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

class AgentMediaFileTest : public AgentToolTest {
 protected:
  // A skip in SetUp keeps the test body from running, so machines without ffmpeg report these
  // tests as skipped and not as failed.
  void SetUp() override {
    if (std::system("command -v ffmpeg > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    mClip = mDir.path() + "/clip.mp4";
    // 2 s of 25 fps H.264 (key frame every 25) and AAC, in MP4: avcC.
    const std::string command =
        "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=duration=2:size=320x240:rate=25 "
        "-f lavfi -i sine=duration=2 -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -shortest " +
        mClip;
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  std::string mClip;
};

TEST_F(AgentMediaFileTest, PacketsBecomeAnnexBFramesInALoop) {
  auto agent = Start({"--input", mClip, "--rate", "max"});
  Client client;
  ASSERT_TRUE(client.connect(Socket()));
  auto profileMessage = client.readMessage();
  ASSERT_TRUE(profileMessage);
  ProfilePtr profile = ProfileOf(*profileMessage);
  ASSERT_EQ(profile->GetStreams()->size(), 2u);
  EXPECT_EQ(profile->GetStreams()->at(0)->GetMainType(), 0u);
  EXPECT_EQ(profile->GetStreams()->at(0)->GetStreamNum(), 0u);
  EXPECT_EQ(profile->GetStreams()->at(1)->GetMainType(), 1u);
  EXPECT_EQ(profile->GetStreams()->at(1)->GetStreamNum(), 1u);
  const auto& video = FormatOf<iptv::LongFormatBlock>(*profile, 0);
  EXPECT_EQ(video.words[tools::agent::kVideoCodec], tools::agent::fourcc("H264"));
  EXPECT_EQ(video.words[tools::agent::kVideoWidth], 320u);
  EXPECT_EQ(video.words[tools::agent::kVideoHeight], 240u);
  // The rate is a fraction; a denominator of 0 is raised to 1 so that a bad profile fails the
  // comparison instead of dividing by zero.
  EXPECT_EQ(video.words[tools::agent::kVideoRateNum] / std::max(video.words[tools::agent::kVideoRateDen], 1u), 25u);
  // MP4 keeps the parameter sets in avcC form, without start codes, so finding one here shows that
  // the extra data was converted as well.
  ASSERT_TRUE(HasStartCode(video.extraData, video.extraSize));
  EXPECT_TRUE(Contains(NalTypes(video.extraData, video.extraSize), 7));
  const auto& audio = FormatOf<iptv::ShortFormatBlock>(*profile, 1);
  EXPECT_EQ(audio.words[tools::agent::kAudioCodec], tools::agent::fourcc("AAC "));
  EXPECT_EQ(audio.words[tools::agent::kAudioSampleRate], 44100u);
  EXPECT_EQ(audio.words[tools::agent::kAudioChannels], 1u);

  // Two passes and a bit of 50 video frames each.
  std::vector<int64_t> keyPts;
  int videoFrames = 0;
  int audioFrames = 0;
  int64_t firstPts = 0;
  int64_t lastAudioPts = INT64_MIN;  // the encoder delay may come first
  // 110 video frames are 2.2 passes of 50. AAC has 1024 samples a frame, so 2 s at 44100 Hz are
  // about 87 audio frames a pass, or about 190 in that time. Some 300 messages are enough; the 400
  // just stops a flow that has no more video.
  for (int i = 0; i < 400 && videoFrames < 110; ++i) {
    auto message = client.readMessage();
    ASSERT_TRUE(message) << i;
    FramePtr frame = FrameOf(*message);
    if (frame->GetStreamNum() == 1) {
      ++audioFrames;
      // Holds across the passes too, so audio times must not jump back when the file starts over.
      EXPECT_GT(frame->GetPts(), lastAudioPts);
      lastAudioPts = frame->GetPts();
      continue;
    }
    ASSERT_EQ(frame->GetStreamNum(), 0u);
    ASSERT_TRUE(HasStartCode(frame->GetData(), frame->GetSize())) << videoFrames;
    const std::vector<int> types = NalTypes(frame->GetData(), frame->GetSize());
    const bool key = (frame->GetFlags() & 1) != 0;
    // The key flag and the bitstream must agree in both directions: flagged frames contain an IDR
    // slice, and others do not.
    EXPECT_EQ(key, Contains(types, 5)) << videoFrames;
    // The filter puts the parameter sets in front of every key frame.
    if (key) {
      EXPECT_TRUE(Contains(types, 7)) << videoFrames;
    }
    if (videoFrames == 0) {
      EXPECT_TRUE(key);
      firstPts = frame->GetPts();
    }
    // Kept relative to the first frame, so the checks below do not depend on where the clip's own
    // timestamps begin.
    if (key) keyPts.push_back(frame->GetPts() - firstPts);
    ++videoFrames;
  }
  EXPECT_EQ(videoFrames, 110);
  // More than the roughly 87 frames of one pass, so the audio must have been looped as well.
  EXPECT_GT(audioFrames, 100);
  // Key frames every second; each pass moved on by the clip's length (its
  // longest stream: the audio may run a little past 2 s).
  ASSERT_GE(keyPts.size(), 5u);
  EXPECT_EQ(keyPts[0], 0);
  // With a key frame every 25 frames, indices 0 and 1 belong to the first pass, 2 and 3 to the
  // second, and 4 opens the third. 25 frames of 3600 units are 90000.
  EXPECT_EQ(keyPts[1], 90000);
  EXPECT_GE(keyPts[2], 180000);
  // The second pass starts 2 s or 180000 units after the first, plus at most 0.1 s or 9000 units
  // for audio that runs longer than the video.
  EXPECT_LE(keyPts[2], 180000 + 9000);
  EXPECT_EQ(keyPts[3] - keyPts[2], 90000);
  // The third pass must be shifted by as much as the second, so the offset neither drifts nor is
  // applied twice.
  EXPECT_EQ(keyPts[4] - keyPts[2], keyPts[2] - keyPts[0]);
}

TEST_F(AgentMediaFileTest, FileIsServedAtItsOwnPace) {
  auto agent = Start({"--input", mClip});
  Client client;
  ASSERT_TRUE(client.connect(Socket()));
  const int64_t start = MonotonicNs();
  ASSERT_TRUE(client.readMessage());
  int videoFrames = 0;
  // 50 video frames are one full pass. At most 25 may come at once; the other 25 at 40 ms make
  // 1000 ms, and the check allows 50 ms less.
  for (int i = 0; i < 400 && videoFrames < 50; ++i) {
    auto message = client.readMessage();
    ASSERT_TRUE(message);
    if (FrameOf(*message)->GetStreamNum() == 0) ++videoFrames;
  }
  // The last key-frame group (at most 25 frames) comes at once, the rest
  // at 25 frames a second: 2 s of video take a second at the least.
  EXPECT_GE(MonotonicNs() - start, 950000000);
}

// An input no receiver could use is that program's error, not the agent's:
// the agent serves (no frames), says why in a record and keeps retrying.
struct RefusedFileCase {
  const char* name;
  const char* file;
  const char* encode;  // ffmpeg's arguments between the inputs and the file; null: no file
  bool withVideo;
  const char* said;    // in the agent's record
};

class AgentRefusedFileTest : public AgentToolTest, public testing::WithParamInterface<RefusedFileCase> {};

TEST_P(AgentRefusedFileTest, IsTheProgramsErrorWithItsReason) {
  const RefusedFileCase& c = GetParam();
  const std::string file = mDir.path() + "/" + c.file;
  if (c.encode != nullptr) {
    if (std::system("command -v ffmpeg > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    const std::string command =
        std::string("ffmpeg -hide_banner -loglevel error -nostdin -y ") +
        (c.withVideo ? "-f lavfi -i testsrc=duration=1:size=160x120:rate=25 " : "") +
        "-f lavfi -i sine=duration=1 " + c.encode + " -shortest " + file;
    // An ffmpeg built without one of the encoders cannot make the file, which says nothing about
    // the agent, hence a skip.
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "ffmpeg cannot make " << c.file;
  }
  const std::string errors = mDir.path() + "/agent.err";
  // Built directly and not through Start, because the reason is expected on standard error, which
  // has to go to a file.
  AgentProcess agent(mDir.path(), {"--program", mProgram.argument, "--input", file}, errors);
  ASSERT_TRUE(agent.started());
  EXPECT_EQ(agent.readLine(), "ready");
  std::string said;
  // Up to 150 rounds of 100 ms, or 15 s. The whole file is read anew in every round, since the
  // record may be half written when it is first seen.
  for (int i = 0; i < 150 && said.find(c.said) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(errors);
    said.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  EXPECT_NE(said.find(c.said), std::string::npos) << said;
  EXPECT_TRUE(Present());
  // Served without a profile: a client waits, nothing comes.
  Client client;
  ASSERT_TRUE(client.connect(Socket()));
  uint8_t byte = 0;
  EXPECT_EQ(client.read(&byte, 1, 300), 0u);
  // The failed input must not hinder a clean stop: status 0 and no presence file left.
  EXPECT_EQ(agent.signalAndWait(SIGTERM), 0);
  EXPECT_FALSE(FileExists(Presence()));
}

// The last field is searched for as a part of the agent's output, so a change of the agent's
// wording has to be made here too. "Missing" expects the system's own text for a file that does
// not exist.
INSTANTIATE_TEST_SUITE_P(
    Files, AgentRefusedFileTest,
    testing::Values(RefusedFileCase{"Vp9", "vp9.webm", "-c:v libvpx-vp9 -c:a libopus", true,
                                    "its video (vp9) has no format word"},
                    RefusedFileCase{"MotionJpeg", "mjpeg.mkv", "-c:v mjpeg -c:a mp2", true,
                                    "its video (mjpeg) has no format word"},
                    RefusedFileCase{"AudioOnly", "audio.m4a", "-c:a aac", false, "no video stream"},
                    RefusedFileCase{"Missing", "missing.mp4", nullptr, false, "No such file or directory"}),
    [](const testing::TestParamInfo<RefusedFileCase>& info) { return std::string(info.param.name); });

}  // namespace
