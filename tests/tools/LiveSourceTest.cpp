// The agent serving live sources: ffmpeg sends a short test program over
// each kind of input on loopback (multicast only inside a network namespace
// the test makes), the agent ingests it once per program, and the plug-in
// (through ortolan-host) or a plain client of the agent's socket reads it.
// Every source runs for a bounded time; every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentNames.h"
#include "media/FrameMessage.h"
#include "media/MediaFrame.h"
#include "media/ProfileMessage.h"
#include "media/ProgramProfile.h"
#include "support/ToolProcesses.h"
#include "tools/agent/FormatWords.h"
#include "tools/common/SyntheticFrame.h"

namespace {

using namespace tooltest;
using namespace std::chrono_literals;
using Pelvane::Ortolan::MediaFrame;
using Pelvane::Ortolan::ProgramProfile;

// Longer than any test needs: a source outlives nothing by much.
constexpr const char* kSourceSeconds = "25";

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// type must match the later use, as TCP and UDP ports are separate. The socket is closed again so
// that the agent or the source can bind the port; 0 means that no port was found.
uint16_t freePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The blanks around the name make it match as a whole word, so libx264 is not found in libx264rgb.
// The shell returns grep's status, which is 0 only on a match.
bool hasEncoder(const std::string& name) {
  return std::system(("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' " + name + " '").c_str()) == 0;
}

// Lets a unique_ptr give its object back through Release() instead of delete, also on the early
// returns of PipeReader::next().
struct Releaser {
  template <typename T>
  void operator()(T* object) const {
    object->Release();
  }
};

// One message of the agent's pipe, taken apart.
struct Message {
  // The second word of the header. next() takes type 5 apart as a frame and type 4 as a profile;
  // for other types the fields below stay 0.
  uint32_t type = 0;
  // The whole message, its 8-byte header included.
  std::vector<uint8_t> bytes;
  // Frames only:
  int64_t pts = 0;
  uint32_t flags = 0;
  uint32_t stream = 0;
  // Covers the frame's data alone, so frames with equal data have equal hashes even if their times
  // or flags differ.
  uint32_t hash = 0;
  // Profiles only: the first video stream's width and height.
  uint32_t width = 0, height = 0;
};

// A client of one program's socket, as the plug-in is; every read bounded.
class PipeReader {
 public:
  ~PipeReader() {
    if (mFd >= 0) ::close(mFd);
  }
  bool connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the zeroed address supplies; a longer
    // path is refused rather than cut.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return mFd >= 0 && ::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // False on a timeout; closed() tells whether the agent closed.
  bool read(uint8_t* out, size_t size, Clock::duration timeout) {
    // The deadline is set once for the whole read, so an agent that sends a few bytes at a time
    // cannot stretch the wait.
    const auto deadline = Clock::now() + timeout;
    size_t got = 0;
    while (got < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{mFd, POLLIN, 0};
      // A timeout or a failed poll returns without setting mClosed, which is how the caller tells
      // silence from a closed connection.
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t n = ::recv(mFd, out + got, size - got, 0);
      // 0 is the peer's orderly close and a negative value an error; both count as closed.
      if (n <= 0) {
        mClosed = true;
        return false;
      }
      // A stream socket may hand over fewer bytes than asked for, so the parts are gathered until
      // size is reached.
      got += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads the header first, then the rest by its length. The timeout applies to each of the two
  // reads, so a call can take up to twice as long. Besides a timeout and a close, a length out of
  // range or an unreadable frame also gives nullopt.
  std::optional<Message> next(Clock::duration timeout = 10s) {
    Message m;
    m.bytes.resize(8);
    if (!read(m.bytes.data(), 8, timeout)) return std::nullopt;
    const uint32_t length = tools::getU32(m.bytes.data());
    // The length counts the header itself. Below 8 the subtraction for the second read would wrap
    // around to a huge size, and the upper bound limits what a broken header can make the buffer
    // grow to.
    if (length < 8 || length > 10485760) return std::nullopt;
    m.bytes.resize(length);
    if (!read(m.bytes.data() + 8, length - 8, timeout)) return std::nullopt;
    m.type = tools::getU32(m.bytes.data() + 4);
    if (m.type == 5) {
      std::unique_ptr<MediaFrame, Releaser> frame(new MediaFrame());
      if (Pelvane::Ortolan::ReadFrameMessage(m.bytes.data(), length, frame.get()) <= 0) return std::nullopt;
      m.pts = frame->GetPts();
      m.flags = frame->GetFlags();
      m.stream = frame->GetStreamNum();
      m.hash = tools::fnv1a(frame->GetData(), frame->GetSize());
    } else if (m.type == 4) {
      std::unique_ptr<ProgramProfile, Releaser> profile(new ProgramProfile());
      Pelvane::Ortolan::ReadProfileMessage(m.bytes.data(), length, profile.get());
      for (const iptv::IMediaStream* stream : *profile->GetStreams()) {
        // Main type 0 is video; the break below keeps the first such stream.
        if (stream->GetMainType() != 0) continue;
        const auto* block = static_cast<const iptv::LongFormatBlock*>(stream->GetFormat());
        m.width = block->words[tools::agent::kVideoWidth];
        m.height = block->words[tools::agent::kVideoHeight];
        break;
      }
    }
    return m;
  }
  bool closed() const { return mClosed; }

 private:
  int mFd = -1;
  bool mClosed = false;
};

class LiveSource : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // Skipping in SetUp keeps the test's body from running at all.
    if (!onPath("ffmpeg") || !onPath("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }

  // ffmpeg sending 320x240 H.264 at 25 fps (a key frame a second) and AAC in
  // real time; output: the format and URL arguments.
  std::unique_ptr<Child> startSource(const std::vector<std::string>& output, const std::string& size = "320x240",
                                     const std::string& videoCodec = "libx264") {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                     "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                     "-t", kSourceSeconds, "-c:v", videoCodec, "-preset", "ultrafast",
                                     "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    // These options belong to one encoder each, so they are added only for it.
    if (videoCodec == "libx264") args.insert(args.end(), {"-tune", "zerolatency"});
    if (videoCodec == "libx265") args.insert(args.end(), {"-x265-params", "log-level=error"});
    // The output comes last because ffmpeg applies options to the file named after them; the codec
    // options would otherwise not reach it.
    args.insert(args.end(), output.begin(), output.end());
    auto source = start("ffmpeg", args);
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(source->started());
    return source;
  }

  // An agent serving the config file made of text.
  std::unique_ptr<Child> startConfigured(const std::string& text, std::vector<std::string> more = {}) {
    const std::string file = path("agent.toml");
    // The temporary stream is closed at the end of the statement, so the agent finds a complete
    // file.
    std::ofstream(file) << text;
    more.insert(more.begin(), {"--config", file});
    return startAgent(more);
  }

  // Builds the path from the program's display name with the agent's own naming functions, so the
  // test holds no second copy of the rule.
  std::string socketOf(uint32_t cid) const {
    return Pelvane::Ortolan::AgentPipePath(path(""), Pelvane::Ortolan::AgentPipeName(displayName(cid)));
  }

  // Waits until the agent's records hold text.
  bool recordSays(Child& agent, const std::string& text, Clock::duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      // Searches everything recorded so far, so a text written before the call counts too.
      if (stderrOf(agent).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The streams' kinds and the duration ffprobe sees in file.
  void expectRecording(const std::string& file, const std::string& videoCodec, double atLeastSeconds) {
    auto probe = start("ffprobe", {"-v", "error", "-show_entries", "format=duration:stream=codec_type,codec_name",
                                   "-of", "default=noprint_wrappers=1", file});
    // In a helper this ASSERT ends only the helper; the calling test is marked as failed but goes
    // on.
    ASSERT_EQ(probe->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*probe);
    std::vector<std::string> said = probe->lines();
    double duration = 0;
    for (const std::string& line : said) {
      // The prefix is 9 characters long, so "duration=3.96" gives 3.96. Without such a line the
      // duration stays 0 and fails the minimum below.
      if (line.rfind("duration=", 0) == 0) duration = std::stod(line.substr(9));
    }
    const auto has = [&](const std::string& line) { return std::find(said.begin(), said.end(), line) != said.end(); };
    EXPECT_TRUE(has("codec_name=" + videoCodec)) << ::testing::PrintToString(said);
    EXPECT_TRUE(has("codec_name=aac")) << ::testing::PrintToString(said);
    EXPECT_TRUE(has("codec_type=audio")) << ::testing::PrintToString(said);
    EXPECT_GE(duration, atLeastSeconds) << ::testing::PrintToString(said);
  }
};

// --- Each kind of input, through the plug-in into a recording ----------------

struct InputCase {
  // Becomes the test's name, so it must be unique and made of letters, digits and underscores. The
  // test also compares it with "Hls" to choose that input's set-up.
  const char* name;
  const char* input;               // the agent's; {P} is the port, {D} the test's folder
  std::vector<std::string> output;  // ffmpeg's
  bool tcp;                        // the port is a TCP one
  bool agentFirst;                 // the agent listens, the source connects
  const char* videoCodec;          // ffmpeg's encoder
  // What ffprobe calls the result, which differs from the encoder's name: libx265 gives hevc.
  const char* probedCodec;
};

class LiveInputKind : public LiveSource, public testing::WithParamInterface<InputCase> {};

TEST_P(LiveInputKind, IsRecordedThroughThePlugin) {
  const InputCase& c = GetParam();
  if (!hasEncoder(c.videoCodec)) GTEST_SKIP() << "ffmpeg has no " << c.videoCodec;
  const bool hls = std::string(c.name) == "Hls";
  if (hls && !onPath("python3")) GTEST_SKIP() << "no python3 for the playlist's web server";
  // For HLS this is the web server's port, hence a TCP one.
  const uint16_t port = freePort(c.tcp ? SOCK_STREAM : SOCK_DGRAM);
  ASSERT_NE(port, 0);
  const auto fill = [&](const std::string& text) {
    return replaceAll(replaceAll(text, "{P}", std::to_string(port)), "{D}", path("hls"));
  };
  std::vector<std::string> output;
  for (const std::string& arg : c.output) output.push_back(fill(arg));
  const std::string a = program(1);
  const std::string config = "[[program]]\nname = \"" + a + "\"\ninput = \"" + fill(c.input) + "\"\n";

  // Declared ahead of the branches so that the processes outlive them and run until the test ends.
  std::unique_ptr<Child> source, agent, web;
  if (hls) {
    ::mkdir(path("hls").c_str(), 0755);
    source = startSource(output, "320x240", c.videoCodec);
    web = start("python3", {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                            path("hls")});
    // A playlist with a few segments to start from.
    const auto deadline = Clock::now() + 15s;
    // Segments count from 0, so live2.ts is the third, there after about three seconds at one
    // second each. Running out of time does not fail here; the wait for the agent's record below
    // does.
    while (Clock::now() < deadline && readFile(path("hls/live.m3u8")).find("live2.ts") == std::string::npos) {
      std::this_thread::sleep_for(100ms);
    }
    agent = startConfigured(config);
  } else if (c.agentFirst) {
    agent = startConfigured(config);
    // The listener is up once the ingest is waiting in it.
    std::this_thread::sleep_for(500ms);
    source = startSource(output, "320x240", c.videoCodec);
  } else {
    // Where the source is the listening side, as in SrtCaller and RtmpPull, it must be up before
    // the agent connects, hence the pause before the agent starts.
    source = startSource(output, "320x240", c.videoCodec);
    std::this_thread::sleep_for(300ms);
    agent = startConfigured(config);
  }
  // The host starts only once the agent says that it serves, so its four seconds are not spent
  // waiting for the input.
  ASSERT_TRUE(recordSays(*agent, "serves", 20s)) << stderrOf(*agent) << stderrOf(*source);
  const std::string recorded = path("recorded.ts");
  auto host = startHost({"--program", a, "--receivers", "2", "--duration", "4", "--record", recorded});
  ASSERT_EQ(finish(*host), 0) << stderrOf(*agent);
  // Four seconds of running must leave at least 2.5 seconds recorded; the rest is room for
  // starting up.
  expectRecording(recorded, c.probedCodec, 2.5);
  // Stopped before the count, so that the count covers the agent's whole run. Two receivers must
  // still have made a single connection.
  stop(*agent);
  // One connection of the plug-in, one ingest.
  EXPECT_EQ(agent->countLines([](const std::string& l) { return l.rfind("client connected", 0) == 0; }), 1u);
}

// For SRT and RTMP exactly one side listens, and agentFirst is true where that is the agent:
// SrtListener and RtmpPush. The two flags stand in the order tcp, agentFirst. The function at the
// end names each test after its case instead of its index.
INSTANTIATE_TEST_SUITE_P(
    Inputs, LiveInputKind,
    testing::Values(
        InputCase{"UdpUnicast", "udp://127.0.0.1:{P}", {"-f", "mpegts", "udp://127.0.0.1:{P}?pkt_size=1316"}, false,
                  false, "libx264", "h264"},
        InputCase{"UdpHevc", "udp://127.0.0.1:{P}", {"-f", "mpegts", "udp://127.0.0.1:{P}?pkt_size=1316"}, false,
                  false, "libx265", "hevc"},
        InputCase{"RtpMpegts", "rtp://127.0.0.1:{P}", {"-f", "rtp_mpegts", "rtp://127.0.0.1:{P}"}, false, false,
                  "libx264", "h264"},
        InputCase{"SrtCaller", "srt://127.0.0.1:{P}?mode=caller",
                  {"-f", "mpegts", "srt://127.0.0.1:{P}?mode=listener"}, false, false, "libx264", "h264"},
        InputCase{"SrtListener", "srt://127.0.0.1:{P}?mode=listener",
                  {"-f", "mpegts", "srt://127.0.0.1:{P}?mode=caller"}, false, true, "libx264", "h264"},
        InputCase{"RtmpPull", "rtmp://127.0.0.1:{P}/live/x", {"-f", "flv", "-listen", "1", "rtmp://127.0.0.1:{P}/live/x"},
                  true, false, "libx264", "h264"},
        InputCase{"RtmpPush", "rtmp://127.0.0.1:{P}/live/x?listen=1", {"-f", "flv", "rtmp://127.0.0.1:{P}/live/x"},
                  true, true, "libx264", "h264"},
        InputCase{"Hls", "http://127.0.0.1:{P}/live.m3u8",
                  {"-f", "hls", "-hls_time", "1", "-hls_list_size", "8", "{D}/live.m3u8"}, true, false, "libx264",
                  "h264"}),
    [](const testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

}  // namespace
