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
#include <fcntl.h>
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
#include "support/posix/LoopbackSockets.h"
#include "support/Releaser.h"
#include "tools/agent/FormatWords.h"
#include "tools/common/SyntheticFrame.h"

namespace {

using namespace tooltest;
using namespace std::chrono_literals;
using Pelvane::Ortolan::MediaFrame;
using Pelvane::Ortolan::ProgramProfile;

// Longer than any test needs: a source outlives nothing by much.
constexpr const char* kSourceSeconds = "25";

// The search goes on behind the inserted text, so a replacement that itself contains from is not
// replaced again and the loop ends. from must not be empty: an empty string is found at every
// position and the loop would not finish.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The pipeline's exit status is grep's, so a missing ffmpeg also comes out as false. The blanks
// around the name make it match as a whole word: "libx264" is not found in a line that has only
// "libx264rgb".
bool hasEncoder(const std::string& name) {
  return std::system(("ffmpeg -hide_banner -encoders 2>/dev/null | grep -q ' " + name + " '").c_str()) == 0;
}

using testhost::Releaser;

// One message of the agent's pipe, taken apart.
struct PipeMessage {
  uint32_t type = 0;
  // The whole message with its 8-byte header, because the message readers are given it from its
  // first byte.
  std::vector<uint8_t> bytes;
  // Frames only:
  int64_t pts = 0;
  // Bit 0 marks a key frame; nextKeyFrame() tests just that bit.
  uint32_t flags = 0;
  uint32_t stream = 0;
  // FNV-1a of the frame's data, so that two connections can be compared frame by frame without
  // keeping the payloads.
  uint32_t hash = 0;
  // Profiles only: the first video stream's number, width and height.
  uint32_t videoStream = 0, width = 0, height = 0;
};

// A client of one program's socket, as the plug-in is; every read bounded.
class PipeReader {
 public:
  // The reader owns its descriptor. Hand readers on by reference: a copy would hold the same
  // descriptor and close it a second time.
  ~PipeReader() {
    if (mFd >= 0) ::close(mFd);
  }
  bool connect(const std::string& path) {
    mFd = connectUnixSocket(path);
    return mFd >= 0;
  }
  // False on a timeout; closed() tells whether the agent closed.
  bool read(uint8_t* out, size_t size, Clock::duration timeout) {
    // One deadline covers the whole read, so a peer that sends a byte at a time cannot stretch the
    // wait. With size 0 the loop is skipped and the read succeeds at once, which next() needs for
    // a message that is only a header.
    const auto deadline = Clock::now() + timeout;
    size_t got = 0;
    while (got < size) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{mFd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t n = ::recv(mFd, out + got, size - got, 0);
      // An orderly end (0) and a socket error (-1) both count as closed. The timeout above leaves
      // mClosed alone, which is how callers tell a quiet agent from one that hung up.
      if (n <= 0) {
        mClosed = true;
        return false;
      }
      got += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads the 8-byte header first, then the rest. The length in the header counts the header too:
  // for 108, another 100 bytes follow. The timeout applies to each of the two reads, so a call can
  // take up to twice as long. An empty result stands for a timeout, a close, an impossible length
  // or a frame that does not parse.
  std::optional<PipeMessage> next(Clock::duration timeout = 10s) {
    PipeMessage m;
    m.bytes.resize(8);
    if (!read(m.bytes.data(), 8, timeout)) return std::nullopt;
    const uint32_t length = tools::getU32(m.bytes.data());
    // Checked before the length is used: below 8, length - 8 would wrap around to a huge unsigned
    // size, and the upper bound limits what resize() may allocate.
    if (length < 8 || length > 10485760) return std::nullopt;
    m.bytes.resize(length);
    if (!read(m.bytes.data() + 8, length - 8, timeout)) return std::nullopt;
    m.type = tools::getU32(m.bytes.data() + 4);
    if (m.type == 5) {
      // The unique_ptr gives the object up through Releaser instead of delete, on the early return
      // as well.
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
        // The format block is read as video words, so streams of another main type have to be
        // passed over before the cast. A profile without video leaves videoStream, width and
        // height at 0.
        if (stream->GetMainType() != 0) continue;
        const auto* block = static_cast<const iptv::LongFormatBlock*>(stream->GetFormat());
        m.videoStream = stream->GetStreamNum();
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

// Common ground of the tests below: it starts ffmpeg sources and configured agents, finds a
// program's socket, and looks into the agent's stderr and into finished recordings. The
// parameterised fixtures further down add only their case type.
class LiveSource : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // A skip in SetUp() keeps the test's body from running, so the tests need no check of their
    // own for these two tools.
    if (!onPath("ffmpeg") || !onPath("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }

  // ffmpeg sending 320x240 H.264 at 25 fps (a key frame a second) and AAC in
  // real time; output: the format and URL arguments.
  std::unique_ptr<Child> startSource(const std::vector<std::string>& output, const std::string& size = "320x240",
                                     const std::string& videoCodec = "libx264") {
    // ffmpeg applies options to the output named after them, so the codec arguments come first,
    // then the per-encoder extras, and the caller's output arguments last. An option appended
    // behind the URL would not reach this output.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                     "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=25",
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                                     "-t", kSourceSeconds, "-c:v", videoCodec, "-preset", "ultrafast",
                                     "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    // zerolatency turns off x264's lookahead and B-frames, so pictures leave the encoder as they
    // come in; the tests that time a key frame's arrival gain from that.
    if (videoCodec == "libx264") args.insert(args.end(), {"-tune", "zerolatency"});
    // x265 logs on its own, apart from ffmpeg's -loglevel, and has to be quietened separately.
    if (videoCodec == "libx265") args.insert(args.end(), {"-x265-params", "log-level=error"});
    args.insert(args.end(), output.begin(), output.end());
    auto source = start("ffmpeg", args);
    // EXPECT, not ASSERT: an ASSERT returns without a value and so cannot stand in a function that
    // returns one.
    EXPECT_TRUE(source->started());
    return source;
  }

  // An agent serving the config file made of text.
  std::unique_ptr<Child> startConfigured(const std::string& text, std::vector<std::string> more = {}) {
    const std::string file = path("agent.toml");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the agent starts. The reload test later writes over the same agent.toml.
    std::ofstream(file) << text;
    more.insert(more.begin(), {"--config", file});
    return startAgent(more);
  }

  // Builds the path with the project's own name functions from the program's display name, so the
  // tests carry no second copy of the naming scheme.
  std::string socketOf(uint32_t cid) const {
    return Pelvane::Ortolan::AgentPipePath(path(""), Pelvane::Ortolan::AgentPipeName(displayName(cid)));
  }

  // Waits until the agent's records hold text.
  bool recordSays(Child& agent, const std::string& text, Clock::duration timeout) {
    // Each round searches the whole of stderr so far, so a text from earlier in the run also
    // counts. To wait for a new event, ask for words that cannot have been recorded before it. A
    // timeout of zero returns false without looking.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (stderrOf(agent).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The streams' kinds and the duration ffprobe sees in file.
  void expectRecording(const std::string& file, const std::string& videoCodec, double atLeastSeconds) {
    // noprint_wrappers leaves bare key=value lines, which the whole-line comparisons below depend
    // on. A failed ASSERT here leaves only this helper; the calling test goes on.
    auto probe = start("ffprobe", {"-v", "error", "-show_entries", "format=duration:stream=codec_type,codec_name",
                                   "-of", "default=noprint_wrappers=1", file});
    ASSERT_EQ(probe->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*probe);
    std::vector<std::string> said = probe->lines();
    double duration = 0;
    for (const std::string& line : said) {
      // Cuts off the 9 characters of "duration=": "duration=4.02" gives 4.02. Without such a line
      // the duration stays 0 and the last check fails.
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
  // Becomes part of the test's name, so only letters, digits and underscores will do. The test
  // also compares it with "Hls" to pick that case's extra steps.
  const char* name;
  const char* input;               // the agent's; {P} is the port, {D} the test's folder
  std::vector<std::string> output;  // ffmpeg's
  // Decides which kind of socket the free port is looked for with, as TCP and UDP ports are
  // separate. SRT and RTP run over UDP and so have false here.
  bool tcp;                        // the port is a TCP one
  // The listening end has to be up first, or the connecting end finds nobody there.
  bool agentFirst;                 // the agent listens, the source connects
  const char* videoCodec;          // ffmpeg's encoder
  // The name ffprobe reports, which differs from the encoder's: libx265 is probed as hevc.
  const char* probedCodec;
};

class LiveInputKind : public LiveSource, public testing::WithParamInterface<InputCase> {};

// Runs one case from end to end: ffmpeg sends, the agent ingests, ortolan-host records through the
// plug-in, and ffprobe judges the file. The cases differ in their addresses, their codec and in
// who starts first.
TEST_P(LiveInputKind, IsRecordedThroughThePlugin) {
  const InputCase& c = GetParam();
  if (!hasEncoder(c.videoCodec)) GTEST_SKIP() << "ffmpeg has no " << c.videoCodec;
  const bool hls = std::string(c.name) == "Hls";
  if (hls && !onPath("python3")) GTEST_SKIP() << "no python3 for the playlist's web server";
  const uint16_t port = freeLoopbackPort(c.tcp ? SOCK_STREAM : SOCK_DGRAM);
  ASSERT_NE(port, 0);
  // The same port and folder go into ffmpeg's arguments and the agent's input, so both ends of a
  // case meet.
  const auto fill = [&](const std::string& text) {
    return replaceAll(replaceAll(text, "{P}", std::to_string(port)), "{D}", path("hls"));
  };
  std::vector<std::string> output;
  for (const std::string& arg : c.output) output.push_back(fill(arg));
  const std::string a = program(1);
  const std::string config = "[[program]]\nname = \"" + a + "\"\ninput = \"" + fill(c.input) + "\"\n";

  std::unique_ptr<Child> source, agent, web;
  if (hls) {
    ::mkdir(path("hls").c_str(), 0755);
    source = startSource(output, "320x240", c.videoCodec);
    web = start("python3", {"-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                            path("hls")});
    // A playlist with a few segments to start from.
    const auto deadline = Clock::now() + 15s;
    // ffmpeg names the segments after the playlist: live0.ts, live1.ts, live2.ts. The third is
    // listed after about three seconds, as segments last one second. If it does not come by the
    // deadline, the test goes on and the wait for "serves" decides.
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
    source = startSource(output, "320x240", c.videoCodec);
    // In the SrtCaller and RtmpPull cases ffmpeg is the listener, and this gives it time to open
    // its port before the agent connects.
    std::this_thread::sleep_for(300ms);
    agent = startConfigured(config);
  }
  // Waiting for the ingest first keeps its start-up time out of the host's four seconds of
  // recording.
  ASSERT_TRUE(recordSays(*agent, "serves", 20s)) << stderrOf(*agent) << stderrOf(*source);
  const std::string recorded = path("recorded.ts");
  auto host = startHost({"--program", a, "--receivers", "2", "--duration", "4", "--record", recorded});
  ASSERT_EQ(finish(*host), 0) << stderrOf(*agent);
  // 2.5 of the 4 seconds are enough: the recording may lose time to the connection and to the wait
  // for a key frame, which comes once a second.
  expectRecording(recorded, c.probedCodec, 2.5);
  // The agent is stopped before its lines are counted, so the count is final. The host ran two
  // receivers, yet one connection is expected.
  stop(*agent);
  // One connection of the plug-in, one ingest.
  EXPECT_EQ(agent->countLines([](const std::string& l) { return l.rfind("client connected", 0) == 0; }), 1u);
}

// In the SRT and RTMP cases the two addresses mirror each other: where the agent's input calls,
// ffmpeg's output listens, and the other way round. When adding a case, set agentFirst to match
// the side that listens.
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

// --- Faults of the source -----------------------------------------------------

// Reads until a key frame of the video stream arrives; the messages before
// it in *seen.
std::optional<PipeMessage> nextKeyFrame(PipeReader& reader, Clock::duration timeout, std::vector<PipeMessage>* seen = nullptr,
                                    uint32_t videoStream = 0) {
  // Reads in slices of a second, so a short silence is only another round while a closed
  // connection ends the wait early. The last slice may run past the deadline.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    std::optional<PipeMessage> m = reader.next(1s);
    if (!m) {
      if (reader.closed()) return std::nullopt;
      continue;
    }
    // Both the stream and the flag have to match. A flagged frame of another stream, such as
    // audio, goes to seen like other messages; the key frame itself does not.
    if (m->type == 5 && m->stream == videoStream && (m->flags & 1) != 0) return m;
    if (seen != nullptr) seen->push_back(*m);
  }
  return std::nullopt;
}

// 1316 bytes are seven transport stream packets of 188, which fit into one Ethernet-sized
// datagram. This is ffmpeg's end; udpIn() is the agent's, and tests also look for that exact text
// in the agent's records.
std::string udpOut(uint16_t port) { return "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"; }
std::string udpIn(uint16_t port) { return "udp://127.0.0.1:" + std::to_string(port); }

// more holds further key lines, each with its own newline. They belong to this table because they
// follow it directly, and several tables can simply be joined into one config.
std::string programTable(const std::string& name, const std::string& input, const std::string& more = "") {
  return "[[program]]\nname = \"" + name + "\"\ninput = \"" + input + "\"\n" + more;
}

TEST_F(LiveSource, ASourceGoneForThreeSecondsResumesAtAKeyFrameOnTheSameConnection) {
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
  auto source = startSource({"-f", "mpegts", udpOut(port)});
  auto agent = startConfigured(programTable(program(1), udpIn(port)));
  PipeReader reader;
  ASSERT_TRUE(reader.connect(socketOf(1)));
  std::optional<PipeMessage> profile = reader.next();
  ASSERT_TRUE(profile && profile->type == 4u);
  ASSERT_TRUE(nextKeyFrame(reader, 10s));
  // The second key frame, about a second into the flow, gives the timestamp that the resumed flow
  // has to go beyond.
  std::optional<PipeMessage> before = nextKeyFrame(reader, 10s);
  ASSERT_TRUE(before);
  source->kill();
  std::this_thread::sleep_for(3s);
  // What was on its way before the kill.
  while (reader.next(200ms)) {
  }
  auto again = startSource({"-f", "mpegts", udpOut(port)});
  const auto back = Clock::now();
  std::vector<PipeMessage> between;
  std::optional<PipeMessage> resumed = nextKeyFrame(reader, 10s, &between);
  ASSERT_TRUE(resumed) << stderrOf(*agent);
  // Counted from the start of the new ffmpeg, so its launch, the agent's pick-up of the input and
  // the first key frame all have to fit.
  EXPECT_LE(Clock::now() - back, 2500ms);
  // Nothing but (at most) a profile before it: frames resume at a key frame.
  for (const PipeMessage& m : between) EXPECT_EQ(m.type, 4u);
  // Its clock went on, though the source's started again.
  EXPECT_GT(resumed->pts, before->pts);
  EXPECT_FALSE(reader.closed());
  // Together with closed() this shows from both ends that the client kept its connection through
  // the outage.
  EXPECT_EQ(agent->countLines([](const std::string& l) { return l.rfind("client gone", 0) == 0; }), 0u);
  stop(*agent);
}

TEST_F(LiveSource, ANewPictureSizeComesWithANewProfileBeforeItsFrames) {
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
  auto source = startSource({"-f", "mpegts", udpOut(port)}, "320x240");
  auto agent = startConfigured(programTable(program(1), udpIn(port)));
  PipeReader reader;
  ASSERT_TRUE(reader.connect(socketOf(1)));
  std::optional<PipeMessage> profile = reader.next();
  ASSERT_TRUE(profile && profile->type == 4u);
  ASSERT_TRUE(nextKeyFrame(reader, 10s));
  source->kill();
  // Sends to the same port straight after the first source is killed, so the agent meets the new
  // size on an input it already has open.
  auto larger = startSource({"-f", "mpegts", udpOut(port)}, "640x360");
  // The first profile of the new size, and what follows it.
  const auto deadline = Clock::now() + 15s;
  std::optional<PipeMessage> next;
  bool sawNew = false;
  while (!sawNew && Clock::now() < deadline) {
    std::optional<PipeMessage> m = reader.next(1s);
    // Messages of the old size may still be on their way; they are passed over until a profile
    // says 640.
    if (m && m->type == 4 && m->width == 640) {
      EXPECT_EQ(m->height, 360u);
      sawNew = true;
      // Taken directly after the profile, with nothing skipped: this very message must be a key
      // frame of the video stream, as the checks below demand.
      next = reader.next(5s);
    }
  }
  ASSERT_TRUE(sawNew) << stderrOf(*agent);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, 5u);
  EXPECT_EQ(next->stream, 0u);
  EXPECT_EQ(next->flags & 1, 1u);
  stop(*agent);
}

TEST_F(LiveSource, TsProgramPicksOneProgramOfAMultiProgramStream) {
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
  // The four -map options number the output streams 0 to 3: large video, sound, small video, sound
  // again. Program 1 takes streams 0 and 1, program 2 takes 2 and 3. With ts_program = 2 the
  // profile must therefore show 160x120 and video stream 2.
  auto source = start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                                 "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
                                 "-f", "lavfi", "-i", "sine", "-t", kSourceSeconds, "-map", "0:v", "-map", "2:a",
                                 "-map", "1:v", "-map", "2:a", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                                 "zerolatency", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-program",
                                 "program_num=1:title=one:st=0:st=1", "-program", "program_num=2:title=two:st=2:st=3",
                                 "-f", "mpegts", udpOut(port)});
  auto agent = startConfigured(programTable(program(1), udpIn(port), "ts_program = 2\n"));
  PipeReader reader;
  ASSERT_TRUE(reader.connect(socketOf(1)));
  std::optional<PipeMessage> profile = reader.next(15s);
  ASSERT_TRUE(profile) << stderrOf(*agent);
  EXPECT_EQ(profile->type, 4u);
  EXPECT_EQ(profile->width, 160u);
  EXPECT_EQ(profile->height, 120u);
  // The program's own stream numbers, as the stream carries them.
  EXPECT_EQ(profile->videoStream, 2u);
  std::vector<PipeMessage> before;
  ASSERT_TRUE(nextKeyFrame(reader, 10s, &before, profile->videoStream));
  // Stream 0 is the video of the program that was not picked; none of its frames may come through.
  for (const PipeMessage& m : before) EXPECT_NE(m.stream, 0u);
  stop(*agent);
}

TEST_F(LiveSource, GarbageOnOneProgramsPortLeavesTheOthersPlaying) {
  const uint16_t garbagePort = freeLoopbackPort(SOCK_DGRAM);
  const uint16_t goodPort = freeLoopbackPort(SOCK_DGRAM);
  auto source = startSource({"-f", "mpegts", udpOut(goodPort)});
  auto agent = startConfigured(programTable(program(1), udpIn(garbagePort), "timeout = 1\n") +
                               programTable(program(2), udpIn(goodPort)));
  PipeReader reader;
  ASSERT_TRUE(reader.connect(socketOf(2)));
  // The good program has to be playing before the garbage starts, or the count below would also
  // measure its start-up.
  ASSERT_TRUE(nextKeyFrame(reader, 15s)) << stderrOf(*agent);
  // Bytes no demuxer makes sense of, 1316 at a time for two seconds.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(garbagePort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::thread sender([&] {
    std::vector<uint8_t> junk(1316);
    // A fixed seed gives the same junk on every run. The shift by 16 takes the generator's higher
    // bits, since its lowest ones repeat after a short period.
    uint32_t x = 12345;
    for (int i = 0; i < 200; ++i) {
      for (uint8_t& b : junk) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
      ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(10ms);
    }
  });
  // Two seconds at 25 fps make about 50 pictures; the floor of 30 leaves room for a loaded machine
  // and still catches a stall.
  uint64_t videoFrames = 0;
  const auto until = Clock::now() + 2s;
  while (Clock::now() < until) {
    std::optional<PipeMessage> m = reader.next(1s);
    videoFrames += m && m->type == 5 && m->stream == 0;
  }
  // The thread uses fd and junk's destination by reference, so it has to end before the descriptor
  // is closed.
  sender.join();
  ::close(fd);
  // Two seconds of the other program went on meanwhile.
  EXPECT_GE(videoFrames, 30u);
  EXPECT_TRUE(recordSays(*agent, displayName(1) + ": input " + udpIn(garbagePort), 10s)) << stderrOf(*agent);
  EXPECT_TRUE(nextKeyFrame(reader, 5s));
  stop(*agent);
}

TEST_F(LiveSource, ABackupServesWhileThePrimaryIsDownAndThePrimaryTakesOverAgain) {
  const uint16_t primary = freeLoopbackPort(SOCK_DGRAM);
  const uint16_t backup = freeLoopbackPort(SOCK_DGRAM);
  // The sizes tell the inputs apart: 320 wide is the backup, 160 wide the primary. The primary has
  // no source yet when the agent starts.
  auto backupSource = startSource({"-f", "mpegts", udpOut(backup)}, "320x240");
  const auto started = Clock::now();
  auto agent = startConfigured(
      programTable(program(1), udpIn(primary), "backup = [\"" + udpIn(backup) + "\"]\ntimeout = 1\n"));
  PipeReader reader;
  ASSERT_TRUE(reader.connect(socketOf(1)));
  std::optional<PipeMessage> profile = reader.next(10s);
  ASSERT_TRUE(profile) << stderrOf(*agent);
  EXPECT_EQ(profile->width, 320u);
  ASSERT_TRUE(nextKeyFrame(reader, 10s));
  // The primary's timeout, a retry's wait, the backup's probe and a key frame.
  EXPECT_LE(Clock::now() - started, 5s) << stderrOf(*agent);
  EXPECT_TRUE(recordSays(*agent, "(backup) serves", 1s));

  auto primarySource = startSource({"-f", "mpegts", udpOut(primary)}, "160x120");
  std::optional<PipeMessage> back;
  const auto deadline = Clock::now() + 20s;
  // The backup's frames keep coming until the switch and are read past; only a profile 160 wide
  // shows that the primary has taken over.
  while (Clock::now() < deadline && !back) {
    std::optional<PipeMessage> m = reader.next(1s);
    if (m && m->type == 4 && m->width == 160) back = m;
  }
  ASSERT_TRUE(back) << stderrOf(*agent);
  EXPECT_TRUE(nextKeyFrame(reader, 5s));
  EXPECT_TRUE(recordSays(*agent, "works again", 1s));
  EXPECT_FALSE(reader.closed());
  stop(*agent);
}

TEST_F(LiveSource, AListenerWaitsForItsCallerBeyondTheTimeout) {
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
  const std::string url = "srt://127.0.0.1:" + std::to_string(port);
  auto agent = startConfigured(programTable(program(1), url + "?mode=listener", "timeout = 1\n"));
  PipeReader reader;
  // The client connects while no caller has come yet: the program's socket does not wait for its
  // input.
  ASSERT_TRUE(reader.connect(socketOf(1)));
  // Longer than the timeout: the listener must still be there.
  std::this_thread::sleep_for(2500ms);
  auto source = startSource({"-f", "mpegts", url + "?mode=caller"});
  const auto called = Clock::now();
  std::optional<PipeMessage> profile = reader.next(10s);
  ASSERT_TRUE(profile) << stderrOf(*agent) << stderrOf(*source);
  ASSERT_TRUE(nextKeyFrame(reader, 10s));
  EXPECT_LE(Clock::now() - called, 5s);
  stop(*agent);
}

// --- One ingest for every connection ------------------------------------------

TEST_F(LiveSource, ConnectionsAtOnceAndFiveSecondsLaterGetTheSameFrames) {
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
  auto source = startSource({"-f", "mpegts", udpOut(port)});
  auto agent = startConfigured(programTable(program(1), udpIn(port)));
  using Seen = std::map<std::pair<uint32_t, int64_t>, uint32_t>;  // (stream, pts) -> data hash
  // Keeps one hash per stream and timestamp until the common end time. A timeout only starts
  // another round; a closed connection ends the collecting.
  const auto collect = [](PipeReader& reader, Seen* seen, Clock::time_point until) {
    while (Clock::now() < until) {
      std::optional<PipeMessage> m = reader.next(1s);
      if (m && m->type == 5) (*seen)[{m->stream, m->pts}] = m->hash;
      if (!m && reader.closed()) return;
    }
  };
  PipeReader first, second, late;
  ASSERT_TRUE(first.connect(socketOf(1)));
  ASSERT_TRUE(second.connect(socketOf(1)));
  Seen a, b, c;
  // All three readers stop at the same moment, eight seconds from here. The late one connects
  // after five and so has about three seconds.
  const auto start = Clock::now();
  std::thread other([&] { collect(second, &b, start + 8s); });
  std::thread joiner([&] {
    std::this_thread::sleep_for(5s);
    // A failed connect leaves c empty, and the count of common frames then fails the test.
    if (late.connect(socketOf(1))) collect(late, &c, start + 8s);
  });
  collect(first, &a, start + 8s);
  // The threads fill b and c without a lock, so both must have ended before the maps are compared.
  other.join();
  joiner.join();
  // Only frames that both readers have are compared, since the readers may start and stop at
  // different frames. The number of common frames is handed back because two maps without overlap
  // would otherwise pass.
  const auto compare = [](const Seen& x, const Seen& y, size_t* common) {
    *common = 0;
    for (const auto& [key, hash] : y) {
      const auto it = x.find(key);
      if (it == x.end()) continue;
      ++*common;
      EXPECT_EQ(it->second, hash) << "stream " << key.first << " pts " << key.second;
    }
  };
  size_t common = 0;
  compare(a, b, &common);
  // Eight seconds at 25 fps are about 200 pictures, with the audio frames on top, so 100 is a
  // loose floor.
  EXPECT_GE(common, 100u);
  compare(a, c, &common);
  // The late one joined at the last key frame and then had 3 s of the flow.
  EXPECT_GE(common, 50u);
  stop(*agent);
  const std::string records = stderrOf(*agent);
  size_t opened = 0;
  // Counts how often an input was opened. Three connections and a single " serves" mean they
  // shared one ingest.
  for (size_t at = records.find(" serves"); at != std::string::npos; at = records.find(" serves", at + 1)) ++opened;
  EXPECT_EQ(opened, 1u) << records;
}

// --- Reload --------------------------------------------------------------------

// A synthetic flow read on, checking that no frame is missing.
struct SyntheticReader {
  PipeReader reader;
  // The sequence number expected next on each stream. A stream is entered at its first frame, so
  // joining in the middle of a flow is not a gap.
  std::map<uint32_t, uint64_t> next;
  uint64_t frames = 0;
  bool gap = false;
  void readFor(Clock::duration span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      std::optional<PipeMessage> m = reader.next(200ms);
      if (!m || m->type != 5) continue;
      tools::SyntheticFrame frame;
      if (!tools::readSyntheticFrame(m->bytes.data() + 12, static_cast<uint32_t>(m->bytes.size() - 36), frame)) {
        // A frame that does not read back as a synthetic one counts as a loss too.
        gap = true;
        continue;
      }
      // After sequence 7 the map holds 8; if 9 arrives, gap is set and stays set. The next line
      // then goes on from the frame received, so the check is in step again at once.
      if (next.count(frame.streamNum) != 0 && next[frame.streamNum] != frame.sequence) gap = true;
      next[frame.streamNum] = frame.sequence + 1;
      ++frames;
    }
  }
};

TEST_F(LiveSource, ReloadStartsAddedStopsRemovedAndLeavesTheOthersAlone) {
  const auto synthetic = [&](uint32_t cid, const std::string& more = "") {
    return programTable(program(cid), "synthetic", more);
  };
  auto agent = startConfigured(synthetic(1) + synthetic(2) + synthetic(3) + synthetic(4) + synthetic(5));
  const std::string file = path("agent.toml");
  SyntheticReader kept[3];
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(kept[i].reader.connect(socketOf(i + 1)));
  PipeReader changed;
  ASSERT_TRUE(changed.connect(socketOf(4)));
  // Gives each reader its sequence numbers from before the reload. The map lives on between calls,
  // so a frame lost during the reload shows up in the later readFor().
  for (SyntheticReader& r : kept) r.readFor(300ms);

  // A file that will not do changes nothing.
  std::ofstream(file) << "[[program]\nname = ";
  agent->signal(SIGHUP);
  // Has to be seen before the file is written again; otherwise the first signal might find the
  // good file already in place.
  EXPECT_TRUE(recordSays(*agent, "reload refused", 10s));
  // 5 goes, 6 comes, 4 changes.
  std::ofstream(file) << synthetic(1) + synthetic(2) + synthetic(3) + synthetic(4, "timeout = 2\n") + synthetic(6);
  // The operator's form of the signal.
  auto reload = start(tool("ortolan-agent"), {"--reload", std::to_string(agent->pid())});
  EXPECT_EQ(reload->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*reload);
  // From programs 1 to 5 to programs 1, 2, 3, 4 and 6: 6 is added, 5 removed, 4 restarted because
  // its timeout is new, and five are served.
  EXPECT_TRUE(recordSays(*agent, "1 added, 1 removed, 1 restarted, 5 served", 10s)) << stderrOf(*agent);
  for (SyntheticReader& r : kept) r.readFor(700ms);
  for (const SyntheticReader& r : kept) {
    EXPECT_FALSE(r.gap);
    EXPECT_FALSE(r.reader.closed());
    // Counts the frames of both readFor() calls, about a second of reading in all.
    EXPECT_GE(r.frames, 50u);
  }
  // The changed program started over: its old connection ended.
  while (changed.next(200ms)) {
  }
  EXPECT_TRUE(changed.closed());
  EXPECT_FALSE(presenceFileExists(5));
  EXPECT_TRUE(presenceFileExists(6));
  PipeReader added;
  ASSERT_TRUE(added.connect(socketOf(6)));
  EXPECT_TRUE(added.next());
  stop(*agent);
  for (uint32_t cid = 1; cid <= 6; ++cid) EXPECT_FALSE(presenceFileExists(cid)) << cid;
  // The stop has to remove the program's socket file as well as its presence file.
  EXPECT_EQ(::access(socketOf(6).c_str(), F_OK), -1);
}

// --- The config file -----------------------------------------------------------

struct ConfigCase {
  const char* name;
  const char* text;  // {A} is a valid program name
  // Begins with the colon and line number, because the test looks for it directly behind the
  // file's path.
  const char* said;  // after the file's path
};

class LiveConfigRefused : public LiveSource, public testing::WithParamInterface<ConfigCase> {};

TEST_P(LiveConfigRefused, IsRefusedAtStartWithItsLineAndKey) {
  const std::string file = path("agent.toml");
  std::ofstream(file) << replaceAll(GetParam().text, "{A}", program(1));
  // Started with start() instead of startConfigured(), because this agent is meant to end by
  // itself and not to serve.
  auto agent = start(tool("ortolan-agent"), {"--config", file});
  // EX_CONFIG, on which the service is not restarted.
  EXPECT_EQ(agent->waitExit(kExitWait), std::optional<int>(78));
  EXPECT_TRUE(agent->lines().empty());
  EXPECT_NE(stderrOf(*agent).find(file + GetParam().said), std::string::npos) << stderrOf(*agent);
  EXPECT_FALSE(presenceFileExists(1));
}

INSTANTIATE_TEST_SUITE_P(
    Configs, LiveConfigRefused,
    testing::Values(
        ConfigCase{"Syntax", "[[program]]\nname = \"{A}\"\ninput = \"synthetic\n", ":3:"},
        ConfigCase{"UnknownKey", "[[program]]\nname = \"{A}\"\ninput = \"synthetic\"\nlop = true\n",
                   ":4: key 'lop'"},
        ConfigCase{"TsProgramOutOfRange",
                   "[[program]]\nname = \"{A}\"\ninput = \"udp://127.0.0.1:1\"\nts_program = 0\n",
                   ":4: key 'ts_program'"},
        ConfigCase{"BadName", "[[program]]\nname = \"abcdef-1\"\ninput = \"synthetic\"\n", ":2: key 'name'"},
        ConfigCase{"NoInput", "[[program]]\nname = \"{A}\"\n", ":1: key 'input'"},
        ConfigCase{"SameNameTwice",
                   "[[program]]\nname = \"{A}\"\ninput = \"synthetic\"\n[[program]]\nname = \"{A}\"\n"
                   "input = \"synthetic\"\n",
                   ":4: key 'name'"},
        ConfigCase{"BackupNotAList",
                   "[[program]]\nname = \"{A}\"\ninput = \"udp://127.0.0.1:1\"\nbackup = \"x\"\n",
                   ":4: key 'backup'"},
        ConfigCase{"NoPrograms", "timeout = 3\n", ":1: key 'timeout'"},
        // The installed example: every program commented out.
        ConfigCase{"OnlyComments", "# [[program]]\n# name = \"{A}\"\n", ": no [[program]] table"}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

// --- Hostile inputs ------------------------------------------------------------

// The agent's resident memory in kB, 0 when it cannot be read.
uint64_t residentKb(uint32_t pid) {
  // The line looks like "VmRSS:   12345 kB": stoull skips the blanks and stops at the unit, giving
  // 12345. For a process that is gone the file does not open, the loop does not run and the result
  // is 0.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// make is a plain function pointer, so the lambdas in the list below can capture nothing and get
// all they need from the path.
struct HostileCase {
  const char* name;
  // Makes the input at path; false when it cannot be made here.
  bool (*make)(const std::string& path);
  // False for an input that need not lead to a record, as with the huge sparse file; the test then
  // goes straight to measuring memory.
  bool recorded;  // a record about the input comes within seconds
  bool byDuration;  // --duration ends the agent, not SIGTERM
};

class LiveHostileInput : public LiveSource, public testing::WithParamInterface<HostileCase> {};

TEST_P(LiveHostileInput, IsBoundedAndStopsAtOnce) {
  const HostileCase& c = GetParam();
  const std::string input = path("input");
  if (!c.make(input)) GTEST_SKIP() << "cannot make the input here";
  // A writer that holds the FIFO open and writes nothing.
  int writer = -1;
  // Opened for reading and writing because a write-only, non-blocking open of a FIFO fails while
  // nobody reads it. As long as this end is open the agent gets no end of file, only silence.
  if (std::string(c.name) == "SilentFifo") writer = ::open(input.c_str(), O_RDWR | O_NONBLOCK);
  std::vector<std::string> more;
  if (c.byDuration) more = {"--duration", "3"};
  auto agent = startConfigured(programTable(program(1), input, "timeout = 1\n"), more);
  if (c.recorded) {
    EXPECT_TRUE(recordSays(*agent, displayName(1) + ": input " + input, 10s)) << stderrOf(*agent);
  }
  uint64_t most = 0;
  // Fifteen samples over 1.5 seconds, of which the highest counts. The check for more than 0 makes
  // sure that memory was read at all, as residentKb() gives 0 on failure.
  for (int i = 0; i < 15; ++i) {
    most = std::max(most, residentKb(agent->pid()));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GT(most, 0u);
  EXPECT_LT(most, 400u * 1024) << "kB";
  const auto asked = Clock::now();
  // With --duration the agent has to end by itself, so no signal is sent and the time it takes is
  // not held against the short limit below.
  if (!c.byDuration) agent->signal(SIGTERM);
  EXPECT_EQ(agent->waitExit(10s), std::optional<int>(0)) << stderrOf(*agent);
  if (!c.byDuration) {
    EXPECT_LE(Clock::now() - asked, 2500ms);
  }
  EXPECT_FALSE(presenceFileExists(1));
  // Closed only after the agent has exited, so the FIFO stays silent for the whole run and not
  // just its beginning.
  if (writer >= 0) ::close(writer);
}

// Fifo has no writer, so a plain open for reading would block there; SilentFifo gets one from the
// test that sends nothing. Between them they cover an input that hangs at the open and one that
// hangs at the read.
INSTANTIATE_TEST_SUITE_P(
    Inputs, LiveHostileInput,
    testing::Values(
        HostileCase{"Fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, true, false},
        HostileCase{"FifoUntilTheDuration", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
                    true, true},
        HostileCase{"SilentFifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, true, false},
        HostileCase{"Empty", [](const std::string& p) { return static_cast<bool>(std::ofstream(p)); }, true, false},
        HostileCase{"SparseTwentyGigabytes",
                    [](const std::string& p) {
                      const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
                      // ftruncate sets the length without writing data, so the 20 GiB take next to
                      // no disk space. The shift is done in 64 bits because 21474836480 does not
                      // fit into an int.
                      const bool made = fd >= 0 && ::ftruncate(fd, int64_t{20} << 30) == 0;
                      if (fd >= 0) ::close(fd);
                      return made;
                    },
                    false, false},
        HostileCase{"ParameterSetOnly",
                    [](const std::string& p) {
                      const uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xD9, 0x00, 0xA0, 0x47, 0xFE, 0xC8};
                      // The temporary stream is closed at the end of this statement, so the bytes
                      // are on file before the rename. The input ends up under the plain path,
                      // without an extension to tell its format.
                      std::ofstream(p + ".h264", std::ios::binary).write(reinterpret_cast<const char*>(sps), sizeof sps);
                      return ::rename((p + ".h264").c_str(), p.c_str()) == 0;
                    },
                    true, false},
        HostileCase{"OneTwelveMegabyteFrame",
                    [](const std::string& p) {
                      // Random brightness for each pixel at qp 0 leaves the encoder little to
                      // compress, which makes a single frame this large. -f mp4 is needed because
                      // the path has no extension to choose the container by.
                      const std::string command =
                          "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                          "'nullsrc=s=3840x2160,geq=random(1)*255:128:128' -frames:v 1 -c:v libx264 -qp 0 "
                          "-preset ultrafast -pix_fmt yuv420p -f mp4 " + p;
                      // The size is checked because it depends on the encoder: a file of 10485760
                      // bytes or less would not test an oversized frame, so the case is skipped.
                      struct stat info {};
                      return std::system(command.c_str()) == 0 && ::stat(p.c_str(), &info) == 0 &&
                             info.st_size > (10 << 20);
                    },
                    true, false}),
    [](const testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// --- Multicast, in a network namespace of the test's own ----------------------

TEST_F(LiveSource, MulticastInAPrivateNetworkNamespace) {
  // Tries the very steps the script below begins with, so a machine that does not allow them skips
  // the test and does not fail it.
  if (!onPath("unshare") || !onPath("ip") ||
      std::system("unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo' 2>/dev/null") != 0) {
    GTEST_SKIP() << "no private network namespace here (unshare -n needs root or user namespaces)";
  }
  const std::string a = program(1);
  const std::string file = path("agent.toml");
  std::ofstream(file) << programTable(a, "udp://239.255.42.7:5000");
  // The source and the agent share the namespace; the plug-in meets the
  // agent by its socket's path, which no network namespace hides.
  const std::string script =
      "ip link set lo up && ip route add 224.0.0.0/4 dev lo && "
      "ffmpeg -hide_banner -loglevel error -nostdin -re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine "
      "-t 15 -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -pix_fmt yuv420p -c:a aac -f mpegts "
      "'udp://239.255.42.7:5000?pkt_size=1316&ttl=1&localaddr=127.0.0.1' </dev/null & "
      "exec " + tool("ortolan-agent") + " --config " + file;
  // ffmpeg runs in the background while exec replaces the shell with the agent, so the process
  // started here becomes the agent and stop() reaches it directly. ffmpeg is not stopped by the
  // test; its -t 15 ends it.
  auto agent = start("unshare", {"-n", "sh", "-c", script});
  // This agent does not come from startConfigured(), so the test waits for its "ready" line
  // itself.
  ASSERT_TRUE(agent->waitForLine("ready", kStartWait)) << stderrOf(*agent);
  ASSERT_TRUE(recordSays(*agent, "serves", 15s)) << stderrOf(*agent);
  const std::string recorded = path("recorded.ts");
  auto host = startHost({"--program", a, "--duration", "4", "--record", recorded});
  ASSERT_EQ(finish(*host), 0) << stderrOf(*agent);
  expectRecording(recorded, "h264", 2.5);
  stop(*agent);
}

}  // namespace
