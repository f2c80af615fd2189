// The real plug-in in a separate host process, fed by a test agent in this
// process: the profile and the frames from the first video key frame on reach
// the host intact, and the flow resumes when the agent comes back.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/TestPaths.h"
#include "support/posix/TestAgent.h"
#include "support/WireBuilder.h"

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kHost = std::string(testpaths::kHelperDir) + "/agent_host_check";

uint32_t Fnv1a(const std::vector<uint8_t>& bytes) {
  uint32_t hash = 2166136261u;
  for (uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return hash;
}

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

std::string ProgramLine(const ProfileFields& profile, size_t streams) {
  const std::vector<uint8_t> payload = ProfilePayload(profile);
  return "program size=" + std::to_string(payload.size()) + " sum=" + Hex(Fnv1a(payload)) +
         " streams=" + std::to_string(streams) + " textA=" + profile.textA;
}

std::string FrameLine(const FrameFields& frame) {
  return "frame stream=" + std::to_string(frame.streamNum) + " flags=" + std::to_string(frame.flags) +
         " pts=" + std::to_string(frame.pts) + " aux=" + std::to_string(frame.aux) +
         " size=" + std::to_string(frame.data.size()) + " sum=" + Hex(Fnv1a(frame.data));
}

std::vector<uint8_t> Bytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed * 7 + i * 13 + (i >> 8));
  return bytes;
}

bool IsHostLine(const std::string& line) {
  for (const char* start : {"program ", "frame ", "done ", "timeout ", "FAILED"}) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return false;
}

// The host as a child process with its standard output on a pipe; killed
// and reaped if the test ends early.
class HostProcess {
 public:
  HostProcess(const std::string& pipeDir, const std::string& url, int deliveries) {
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string count = std::to_string(deliveries);
    mPid = ::fork();
    if (mPid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::setenv("ORTOLAN_PIPE_DIR", pipeDir.c_str(), 1);
      ::setenv("ORTOLAN_LOG_LEVEL", "off", 1);
      ::execl(kHost.c_str(), kHost.c_str(), testpaths::kPluginPath, url.c_str(), count.c_str(), "30000",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    mOut = out[0];
  }
  ~HostProcess() {
    if (mPid > 0 && !mReaped) {
      ::kill(mPid, SIGKILL);
      ::waitpid(mPid, nullptr, 0);
    }
    if (mOut >= 0) ::close(mOut);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  // The next line the host itself printed, without its newline; empty when
  // none came in time. The plug-in's own lines on the same output (the
  // notify thread's) are skipped.
  std::string line(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t end = mBuffer.find('\n');
      if (end != std::string::npos) {
        std::string got = mBuffer.substr(0, end);
        mBuffer.erase(0, end + 1);
        if (IsHostLine(got)) return got;
        continue;
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || mOut < 0) return "";
      pollfd p{mOut, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(mOut, chunk, sizeof chunk);
      if (n <= 0) return "";
      mBuffer.append(chunk, static_cast<size_t>(n));
    }
  }

  // The exit status, waiting at most timeout; -1 when it did not end.
  int exitStatus(milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(mPid, &status, WNOHANG) == mPid) {
        mReaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return -1;
  }

 private:
  pid_t mPid = -1;
  bool mReaped = false;
  int mOut = -1;
  std::string mBuffer;
};

TEST(PluginAgentTest, HostGetsProfileAndFramesFromTheFirstKeyFrameAndAgainAfterTheAgentReturns) {
  TestAgent agent(false);
  const ProgramId program("abcd", 1234);
  ASSERT_EQ(PipeNameOf(program), "abcd1234listenPipeName");
  ASSERT_TRUE(agent.listen(program));

  ProfileFields profile;
  profile.records.push_back(FormatStreamRecord(1, 44100, 2, {1, 2, 3, 4, 5, 6}, {0xAA, 0xBB}));
  profile.records.push_back(PlainStreamRecord(3, 25, 1));
  profile.textA = "first";
  profile.value64A = 99;
  const FrameFields early{Bytes(10, 1), 1, 0, 1, 1};       // before the profile
  const FrameFields notKey{Bytes(20, 2), 2, 0, 0, 1};      // video, not a key frame
  const FrameFields audioEarly{Bytes(30, 3), 3, 0, 1, 2};  // audio before the key frame
  const FrameFields key{Bytes(50000, 4), 4, -4, 1, 1};
  const FrameFields audio{Bytes(600, 5), 5, 55, 0, 2};
  const FrameFields video{Bytes(700000, 6), 6, 66, 0x100, 1};

  ProfileFields second = profile;
  second.textA = "second";
  const FrameFields afterReturn{Bytes(1234, 7), 7, 77, 0, 1};
  const FrameFields keyAfterReturn{Bytes(4321, 8), 8, 88, 1, 1};

  HostProcess host(agent.directory(), "abcd-1234", 7);
  ASSERT_TRUE(agent.waitForConnections(1, seconds(10)));
  ASSERT_TRUE(agent.send(Concat({FrameMessage(early), ProfileMessage(profile), FrameMessage(notKey),
                                 FrameMessage(audioEarly), FrameMessage(key), FrameMessage(audio),
                                 FrameMessage(video)})));
  EXPECT_EQ(host.line(seconds(10)), ProgramLine(profile, 2));
  EXPECT_EQ(host.line(seconds(10)), FrameLine(key));
  EXPECT_EQ(host.line(seconds(10)), FrameLine(audio));
  EXPECT_EQ(host.line(seconds(10)), FrameLine(video));

  // The agent dies and comes back on the same path.
  agent.stop();
  std::this_thread::sleep_for(milliseconds(200));
  ASSERT_TRUE(agent.listen(program));
  ASSERT_TRUE(agent.waitForConnections(2, seconds(10)));
  ASSERT_TRUE(agent.send(
      Concat({ProfileMessage(second), FrameMessage(afterReturn), FrameMessage(keyAfterReturn)})));
  EXPECT_EQ(host.line(seconds(10)), ProgramLine(second, 2));
  EXPECT_EQ(host.line(seconds(10)), FrameLine(afterReturn));
  EXPECT_EQ(host.line(seconds(10)), FrameLine(keyAfterReturn));
  EXPECT_EQ(host.line(seconds(10)), "done 7");
  EXPECT_EQ(host.exitStatus(seconds(20)), 0);
}

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
