// ortolan-agent --http with live sources that ffmpeg sends on loopback: the
// metrics an operator scrapes, the status, the health check following the
// source, the thumbnail, the continuity errors of a lossy UDP source, the
// token rule, and the status page in a headless browser. Every source and
// wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TestPaths.h"
#include "support/ToolProcesses.h"
#include "support/posix/LoopbackSockets.h"
#include "support/MetricSample.h"

namespace {

using namespace tooltest;
using namespace std::chrono_literals;

// Passed to ffmpeg as its -t, so a source ends by itself after 30 s. What a test wants from a live
// source has to happen within that time.
constexpr const char* kMetricsSourceSeconds = "30";

using testhost::metricSample;

// The sum of a family's samples of one program.
double sumOf(const std::string& metrics, const std::string& family, const std::string& program) {
  double sum = 0;
  // The leading newline ties the family to the start of a line, so a longer name ending the same
  // way doesn't match; metrics() puts one before the first line for this. The label set is left
  // open after the program, so samples with further labels, such as one per PID, are summed too.
  // With no sample the sum is 0.
  const std::string head = "\n" + family + "{program=\"" + program + "\"";
  for (size_t at = metrics.find(head); at != std::string::npos; at = metrics.find(head, at + 1)) {
    const size_t space = metrics.find(' ', at + 1);
    sum += std::stod(metrics.substr(space + 1));
  }
  return sum;
}

// A loopback relay of UDP datagrams of 188-byte TS packets that leaves out
// every n-th packet, on a thread of its own for at most a minute.
class LossyRelay {
 public:
  // Binding to port 0 lets the system choose, and getsockname() reads the choice back. If a step
  // fails, the constructor returns with mPort at 0 and no thread, so a caller must check port()
  // before use. The thread starts last, when the socket and the port are ready.
  LossyRelay(uint16_t to, int dropEvery) : mTo(to), mDropEvery(dropEvery) {
    mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    mPort = ntohs(address.sin_port);
    mThread = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    // The order matters: the thread uses mFd until it ends, so it is told to stop and joined
    // before the socket is closed. The wait is short, as poll() returns after at most 100 ms.
    mStop = true;
    if (mThread.joinable()) mThread.join();
    if (mFd >= 0) ::close(mFd);
  }
  uint16_t port() const { return mPort; }
  uint64_t dropped() const { return mDropped; }

 private:
  void run() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(mTo);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Large enough for the largest UDP datagram, so recv() never cuts one short.
    uint8_t in[65536];
    std::vector<uint8_t> out;
    uint64_t packets = 0;
    const auto deadline = Clock::now() + 60s;
    while (!mStop && Clock::now() < deadline) {
      pollfd p{mFd, POLLIN, 0};
      // The 100 ms limit brings the loop back to mStop and the deadline even when no sender is
      // running.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(mFd, in, sizeof in, 0);
      if (n <= 0) continue;
      out.clear();
      for (ssize_t at = 0; at + 188 <= n; at += 188) {
        // The count runs on across datagrams. With mDropEvery at 50 the 50th, 100th and 150th
        // packets go, wherever they lie in a datagram. mDropEvery must not be 0, as it is the
        // divisor. Bytes after the last whole packet are not passed on.
        if (++packets % static_cast<uint64_t>(mDropEvery) == 0) {
          ++mDropped;
          continue;
        }
        out.insert(out.end(), in + at, in + at + 188);
      }
      // A datagram whose packets were all dropped is not sent, rather than sent empty.
      if (!out.empty()) ::sendto(mFd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  const uint16_t mTo;
  const int mDropEvery;
  int mFd = -1;
  uint16_t mPort = 0;
  std::atomic<bool> mStop{false};
  // Atomic because the relay's thread counts while the test reads dropped().
  std::atomic<uint64_t> mDropped{0};
  std::thread mThread;
};

// Starts sources and an agent and then asks the agent over HTTP. The helpers share mPort, which
// startHttpAgent() sets and get() uses, so an agent has to be started before metrics(),
// waitMetrics() or waitHealth() is called.
class AgentHttp : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    // A skip in SetUp() keeps the test body from running, so no test has to look for the two
    // programs again.
    if (!onPath("ffmpeg") || !onPath("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  }

  // ffmpeg sending 320x240 H.264 (a key frame a second) and AAC as MPEG-TS
  // over UDP in real time.
  std::unique_ptr<Child> startSource(uint16_t port, const std::string& size = "320x240") {
    // The key frame interval of 25 at 25 frames a second gives the 1 s that the metrics test
    // expects exactly. pkt_size=1316 is 7 x 188, so each datagram holds whole packets, which
    // LossyRelay relies on when it cuts them up.
    auto source = start("ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=25", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-t", kMetricsSourceSeconds, "-c:v", "libx264",
                                   "-preset", "ultrafast", "-tune", "zerolatency", "-g", "25", "-pix_fmt", "yuv420p",
                                   "-c:a", "aac", "-f", "mpegts",
                                   "udp://127.0.0.1:" + std::to_string(port) + "?pkt_size=1316"});
    // EXPECT and not ASSERT: gtest's fatal checks return without a value and can't be used in a
    // function that returns one.
    EXPECT_TRUE(source->started());
    return source;
  }

  // An agent serving config with --http on a free loopback port; its port
  // in mPort.
  std::unique_ptr<Child> startHttpAgent(const std::string& config, std::vector<std::string> extra = {}) {
    // The running number gives each agent of a test its own file. mConfigFile keeps the name, so
    // that a test can rewrite the file and have the agent load it again.
    const std::string file = path("agent-" + std::to_string(++mConfigs) + ".toml");
    std::ofstream(file) << config;
    mConfigFile = file;
    std::vector<std::string> args = {"--config", file, "--http", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto agent = start(tool("ortolan-agent"), args);
    // The agent is started on port 0 and prints the port it got. The line is needed for every
    // later request, and "ready" is awaited too before the test goes on.
    const auto line = agent->waitForLine([](const std::string& l) { return l.rfind("http 127.0.0.1:", 0) == 0; },
                                         kStartWait);
    EXPECT_TRUE(line) << stderrOf(*agent);
    EXPECT_TRUE(agent->waitForLine("ready", kStartWait)) << stderrOf(*agent);
    mPort = line ? static_cast<uint16_t>(std::stoul(line->substr(line->rfind(':') + 1))) : 0;
    return agent;
  }

  httplib::Result get(const std::string& target, const std::string& token = "") {
    // A new client for each request, with limits on connecting and reading, so an agent that hangs
    // fails the test instead of blocking it. An empty token sends no Authorization header at all.
    httplib::Client client("127.0.0.1", mPort);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(10, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    return client.Get(target.c_str(), headers);
  }

  std::string metrics() {
    const httplib::Result reply = get("/metrics");
    // A failed request or another status gives an empty string, which a waiting caller takes as
    // "not yet". Otherwise a newline goes in front, so that the first line can be found like the
    // others by a search for "\n" and a name.
    return reply && reply->status == 200 ? "\n" + reply->body : std::string();
  }

  // Waits until the metrics meet done; the last ones.
  std::string waitMetrics(const std::function<bool(const std::string&)>& done, Clock::duration timeout = 20s) {
    // Asks every 200 ms. The condition also sees the empty text of a failed request and must not
    // take it for success. After the timeout a failure is recorded and the last text returned, so
    // the test goes on and its own checks show what was missing.
    std::string text;
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      text = metrics();
      if (done(text)) return text;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the metrics never got there:" << text;
    return text;
  }

  // Waits until /healthz answers status; its body.
  std::optional<std::string> waitHealth(int status) {
    // No answer and any other status both mean another try. The body of the last other answer is
    // kept for the failure message, as it may say which program isn't up.
    std::string last;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      const httplib::Result reply = get("/healthz");
      if (reply && reply->status == status) return reply->body;
      if (reply) last = reply->body;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "/healthz never answered " << status << ": " << last;
    return std::nullopt;
  }

  // Tables are joined by plain addition, so each must end with a newline. The lines in more come
  // last and belong to this program, since the next table opens with its own [[program]].
  static std::string programTable(const std::string& name, const std::string& input, const std::string& more = "") {
    return "[[program]]\nname = \"" + name + "\"\ninput = \"" + input + "\"\n" + more;
  }
  static std::string udpIn(uint16_t port) { return "udp://127.0.0.1:" + std::to_string(port); }

  uint16_t mPort = 0;
  int mConfigs = 0;
  std::string mConfigFile;  // the last agent's
};

TEST_F(AgentHttp, MetricsStatusPageAndThumbnailOfALiveSource) {
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM), largePort = freeLoopbackPort(SOCK_DGRAM);
  auto source = startSource(port);
  auto largeSource = startSource(largePort, "1280x720");
  const std::string live = program(1), synthetic = program(2), large = program(3);
  auto agent = startHttpAgent(programTable(live, udpIn(port)) + programTable(synthetic, "synthetic") +
                              programTable(large, udpIn(largePort)));
  ASSERT_NE(mPort, 0);
  ASSERT_TRUE(waitHealth(200));

  const std::string videoFrames = "ortolan_agent_received_frames_total{program=\"" + live + "\",kind=\"video\"}";
  // An interval needs two key frames, so this wait outlasts the first picture of the live program.
  // It also waits for a key frame of the large one, whose thumbnail is fetched further down.
  const std::string first = waitMetrics([&](const std::string& m) {
    return metricSample(m, "ortolan_agent_key_frame_interval_seconds{program=\"" + live + "\"}").has_value() &&
           metricSample(m, "ortolan_agent_last_key_frame_age_seconds{program=\"" + large + "\"}").has_value();
  });
  // At 25 frames a second about 25 more frames arrive in this time, enough to show that the
  // counter grows between two readings.
  std::this_thread::sleep_for(1s);
  const std::string second = metrics();
  ASSERT_TRUE(metricSample(first, videoFrames)) << first;
  EXPECT_GT(*metricSample(second, videoFrames), *metricSample(first, videoFrames));
  // For samples whose only label is the program. Families with a kind as well need the whole label
  // set written out, as in videoFrames.
  const auto of = [&](const std::string& family, const std::string& name) {
    return metricSample(second, family + "{program=\"" + name + "\"}");
  };
  EXPECT_EQ(of("ortolan_agent_input_up", live), std::optional<double>(1));
  EXPECT_EQ(of("ortolan_agent_input_up", synthetic), std::optional<double>(1));
  EXPECT_EQ(of("ortolan_agent_input_index", live), std::optional<double>(0));
  EXPECT_EQ(of("ortolan_agent_key_frame_interval_seconds", live), std::optional<double>(1));
  ASSERT_TRUE(of("ortolan_agent_input_rate_bytes_per_second", live));
  EXPECT_GT(*of("ortolan_agent_input_rate_bytes_per_second", live), 10000);
  ASSERT_TRUE(of("ortolan_agent_last_key_frame_age_seconds", live));
  // A key frame a second: a loaded machine may be late, not by seconds.
  EXPECT_LT(*of("ortolan_agent_last_key_frame_age_seconds", live), 3);
  EXPECT_GT(*metricSample(second, "ortolan_agent_received_bytes_total{program=\"" + live + "\",kind=\"audio\"}"), 0);
  EXPECT_GT(*of("ortolan_agent_ts_packets_total", live), 0);
  EXPECT_EQ(of("ortolan_agent_ts_in_sync", live), std::optional<double>(1));
  // Summed, since one program may have several of these samples.
  EXPECT_EQ(sumOf(second, "ortolan_agent_ts_continuity_errors_total", live), 0);
  // A synthetic program has no transport stream.
  EXPECT_FALSE(of("ortolan_agent_ts_packets_total", synthetic));

  if (onPath("promtool")) {
    const std::string file = path("metrics.txt");
    // Drops the newline that metrics() put in front, so promtool gets the text as the agent sent
    // it. The shell is there only for the redirection, as promtool reads from standard input.
    std::ofstream(file) << second.substr(1);
    auto check = start("sh", {"-c", "promtool check metrics < " + file});
    EXPECT_EQ(check->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*check) << second;
  } else {
    std::cout << "promtool is not installed (Debian's prometheus package): the format check is skipped\n";
  }

  // A plug-in connected shows.
  auto host = startHost({"--program", synthetic, "--duration", "3"});
  waitMetrics([&](const std::string& m) {
    return metricSample(m, "ortolan_agent_plugins_connected{program=\"" + synthetic + "\"}") == std::optional<double>(1);
  });
  EXPECT_EQ(finish(*host), 0);

  const httplib::Result status = get("/status");
  ASSERT_TRUE(status);
  // parse() and at() throw on bad JSON or a missing key, which gtest reports as a failure of the
  // test.
  const nlohmann::json json = nlohmann::json::parse(status->body);
  EXPECT_TRUE(json.at("healthy").get<bool>());
  ASSERT_EQ(json.at("programs").size(), 3u);
  for (const nlohmann::json& p : json["programs"]) {
    if (p.at("program") != live) continue;
    EXPECT_TRUE(p.at("up").get<bool>());
    EXPECT_EQ(p.at("input"), udpIn(port));
    EXPECT_GT(p.at("video").at("frames").get<uint64_t>(), 0u);
    EXPECT_EQ(p.at("ts").at("continuity_errors"), 0);
    EXPECT_EQ(p.at("thumbnail"), "/thumb/" + live + ".jpg");
  }

  // The thumbnails: JPEGs of the source's size, or at most 640 wide.
  const std::pair<std::string, std::string> sizes[] = {{live, "width=320|height=240"}, {large, "width=640|height=360"}};
  for (const auto& [name, size] : sizes) {
    const httplib::Result picture = get("/thumb/" + name + ".jpg");
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->status, 200) << picture->body;
    EXPECT_EQ(picture->get_header_value("Content-Type"), "image/jpeg");
    const std::string jpeg = path(name + ".jpg");
    std::ofstream(jpeg, std::ios::binary) << picture->body;
    auto probe = start("ffprobe", {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "compact",
                                   jpeg});
    ASSERT_EQ(probe->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*probe);
    ASSERT_FALSE(probe->lines().empty());
    EXPECT_EQ(probe->lines()[0], "stream|codec_name=mjpeg|" + size) << name;
  }
  const httplib::Result thumb = get("/thumb/" + live + ".jpg");
  ASSERT_TRUE(thumb);
  // Made again at most every 5 s: the same bytes at once.
  const httplib::Result again = get("/thumb/" + live + ".jpg");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, thumb->body);
  // A known program without a picture and a program that doesn't exist get the same answer.
  for (const std::string& missing : {"/thumb/" + synthetic + ".jpg", std::string("/thumb/zzzz-9.jpg")}) {
    const httplib::Result reply = get(missing);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404) << missing;
  }

  const httplib::Result page = get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(page->body.find("data-program=\"" + live + "\""), std::string::npos);
  EXPECT_NE(page->body.find("<img src=\"/thumb/" + live + ".jpg\""), std::string::npos);
  // The page renews itself through the refresh tag checked above, so it needs no script.
  EXPECT_EQ(page->body.find("<script"), std::string::npos);
  EXPECT_EQ(page->body.find("http://"), std::string::npos);  // nothing from elsewhere
  stop(*agent);
}

TEST_F(AgentHttp, HealthFollowsTheSource) {
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM);
  auto source = startSource(port);
  const std::string live = program(11), steady = program(12);
  // The timeout of 1 makes the loss show soon. The synthetic program beside it must stay up
  // throughout.
  auto agent = startHttpAgent(programTable(live, udpIn(port), "timeout = 1\n") + programTable(steady, "synthetic"));
  ASSERT_NE(mPort, 0);
  ASSERT_TRUE(waitHealth(200));
  source->kill();
  // Waits until the process is gone, so no late datagram can keep the input up.
  source->waitExit(kExitWait);
  const std::optional<std::string> down = waitHealth(503);
  ASSERT_TRUE(down);
  // The whole body is compared, so it also shows that the steady program is not listed.
  EXPECT_EQ(*down, "not up: " + live + "\n");
  const std::string lost = metrics();
  EXPECT_EQ(metricSample(lost, "ortolan_agent_input_up{program=\"" + live + "\"}"), std::optional<double>(0));
  EXPECT_NE(lost.find("ortolan_agent_last_error_info{program=\"" + live + "\",error=\"no data for"), std::string::npos)
      << lost;
  auto back = startSource(port);
  EXPECT_TRUE(waitHealth(200));
  // The reconnect counter is awaited apart from the health check, because the two come from
  // separate requests. A sample not there yet counts as 0.
  const std::string again = waitMetrics([&](const std::string& m) {
    return metricSample(m, "ortolan_agent_reconnects_total{program=\"" + live + "\"}").value_or(0) >= 1;
  });
  EXPECT_EQ(metricSample(again, "ortolan_agent_input_up{program=\"" + live + "\"}"), std::optional<double>(1));
  stop(*agent);
}

TEST_F(AgentHttp, ALossySourceShowsContinuityErrorsAndACleanOneNone) {
  const uint16_t cleanPort = freeLoopbackPort(SOCK_DGRAM), lossyPort = freeLoopbackPort(SOCK_DGRAM);
  ASSERT_NE(cleanPort, lossyPort);
  // The source sends to the relay's own port, and the relay passes the packets on to lossyPort,
  // where the agent listens. One packet in 50 is left out.
  LossyRelay relay(lossyPort, 50);
  ASSERT_NE(relay.port(), 0);
  auto clean = startSource(cleanPort);
  auto lossy = startSource(relay.port());
  const std::string a = program(21), b = program(22);
  auto agent = startHttpAgent(programTable(a, udpIn(cleanPort)) + programTable(b, udpIn(lossyPort)));
  ASSERT_NE(mPort, 0);
  // Waits for both sides: five errors on the lossy program, and more than 2000 packets on the
  // clean one, so that its 0 errors rest on a real amount of data.
  const std::string text = waitMetrics([&](const std::string& m) {
    return sumOf(m, "ortolan_agent_ts_continuity_errors_total", b) >= 5 &&
           metricSample(m, "ortolan_agent_ts_packets_total{program=\"" + a + "\"}").value_or(0) > 2000;
  });
  EXPECT_GE(sumOf(text, "ortolan_agent_ts_continuity_errors_total", b), 5) << text;
  EXPECT_EQ(sumOf(text, "ortolan_agent_ts_continuity_errors_total", a), 0) << text;
  EXPECT_GT(relay.dropped(), 0u);
  // The lost packets break no sync: they are whole packets.
  EXPECT_EQ(metricSample(text, "ortolan_agent_ts_sync_losses_total{program=\"" + b + "\"}"), std::optional<double>(0));
  stop(*agent);
}

TEST_F(AgentHttp, TheTokenRule) {
  const std::string a = program(31);
  const std::string config = programTable(a, "synthetic");
  const std::string file = path("token.toml");
  std::ofstream(file) << config;
  for (const char* address : {"0.0.0.0:0", "[::]:0", "192.0.2.1:8081"}) {
    auto refused = start(tool("ortolan-agent"), {"--config", file, "--http", address});
    // Addresses beyond loopback are refused without a token. Exit code 2 with nothing on standard
    // output shows that the agent stopped before it announced a port.
    EXPECT_EQ(refused->waitExit(kExitWait), std::optional<int>(2)) << address;
    EXPECT_NE(stderrOf(*refused).find("needs --http-token"), std::string::npos) << stderrOf(*refused);
    EXPECT_TRUE(refused->lines().empty()) << address;
  }
  const std::string tokenFile = path("token");
  // The file ends with a newline that is not part of the token; the same "s3cret" must work as
  // with the option.
  std::ofstream(tokenFile) << "s3cret\n";
  for (const std::vector<std::string>& given :
       {std::vector<std::string>{"--http-token", "s3cret"}, std::vector<std::string>{"--http-token-file", tokenFile}}) {
    auto agent = startHttpAgent(config, given);
    ASSERT_NE(mPort, 0);
    // The rule covers each path, the health check too. The thumbnail of an unknown program answers
    // 401 and not 404, so without the token nobody learns which programs exist.
    for (const char* target : {"/metrics", "/status", "/healthz", "/", "/thumb/x-1.jpg"}) {
      const httplib::Result without = get(target);
      ASSERT_TRUE(without) << target;
      EXPECT_EQ(without->status, 401) << target;
      // Differs from the token only in the case of its last letter, so the comparison has to be
      // exact.
      const httplib::Result wrong = get(target, "s3creT");
      ASSERT_TRUE(wrong) << target;
      EXPECT_EQ(wrong->status, 401) << target;
    }
    const httplib::Result with = get("/healthz", "s3cret");
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200) << given[0];
    stop(*agent);
  }
}

TEST_F(AgentHttp, AReloadChangesTheProgramsShown) {
  const std::string a = program(51), b = program(52);
  auto agent = startHttpAgent(programTable(a, "synthetic"));
  ASSERT_NE(mPort, 0);
  ASSERT_TRUE(waitHealth(200));
  const std::string config = mConfigFile;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the signal makes the agent read it. The new program goes in front of the old one, which
  // must stay up although its place changes.
  std::ofstream(config) << programTable(b, "synthetic") + programTable(a, "synthetic");
  agent->signal(SIGHUP);
  const std::string after = waitMetrics([&](const std::string& m) {
    return metricSample(m, "ortolan_agent_input_up{program=\"" + b + "\"}").has_value();
  });
  EXPECT_EQ(metricSample(after, "ortolan_agent_input_up{program=\"" + a + "\"}"), std::optional<double>(1));
  std::ofstream(config) << programTable(b, "synthetic");
  agent->signal(SIGHUP);
  const std::string removed = waitMetrics([&](const std::string& m) {
    // The check for empty text is needed: a failed request has no sample of the removed program
    // either and would end the wait too early.
    return !m.empty() && !metricSample(m, "ortolan_agent_input_up{program=\"" + a + "\"}").has_value();
  });
  EXPECT_EQ(metricSample(removed, "ortolan_agent_input_up{program=\"" + b + "\"}"), std::optional<double>(1));
  stop(*agent);
}

// The status page as a browser shows it: headless Chromium loads it from a
// running agent; the DOM holds every program with its state, and the
// screenshot goes into the test's output folder.
TEST_F(AgentHttp, TheStatusPageInABrowser) {
  std::string browser;
  for (const char* name : {"chromium", "chromium-browser"}) {
    // There is no break, so if both names are installed the later one is used.
    if (onPath(name)) browser = name;
  }
  if (browser.empty()) GTEST_SKIP() << "no chromium (Debian's chromium package): the browser check is skipped";
  // Nothing sends to the silent port, so that program never comes up. This is also why the test
  // waits on metrics and not on a healthy answer, which needs all programs up.
  const uint16_t port = freeLoopbackPort(SOCK_DGRAM), silent = freeLoopbackPort(SOCK_DGRAM);
  auto source = startSource(port);
  const std::string live = program(41), synthetic = program(42), dead = program(43);
  auto agent = startHttpAgent(programTable(live, udpIn(port)) + programTable(synthetic, "synthetic") +
                              programTable(dead, udpIn(silent), "timeout = 1\n"));
  ASSERT_NE(mPort, 0);
  // Until the live program has a picture.
  waitMetrics([&](const std::string& m) {
    return metricSample(m, "ortolan_agent_last_key_frame_age_seconds{program=\"" + live + "\"}").has_value();
  });
  const std::string url = "http://127.0.0.1:" + std::to_string(mPort) + "/";
  // A profile folder inside the test's own path keeps the run apart from a user's browser. Both
  // runs share these options and differ only in what they write out.
  const std::vector<std::string> common = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                           "--user-data-dir=" + path("browser"), "--window-size=1200,560",
                                           "--hide-scrollbars", "--virtual-time-budget=2000"};
  std::vector<std::string> dumpArgs = common;
  dumpArgs.insert(dumpArgs.end(), {"--dump-dom", url});
  auto dump = start(browser, dumpArgs);
  ASSERT_EQ(dump->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*dump);
  std::string dom;
  for (const std::string& line : dump->lines()) dom += line + "\n";
  // Looks for the card by state and name together, then for the state's text from that place on,
  // so a card with the right name but another state isn't found.
  const auto card = [&](const std::string& name, const std::string& state) {
    const size_t at = dom.find("class=\"program " + state + "\" data-program=\"" + name + "\"");
    return at != std::string::npos && dom.find("<div class=\"state\">" + state + "</div>", at) != std::string::npos;
  };
  EXPECT_TRUE(card(live, "up")) << dom;
  EXPECT_TRUE(card(synthetic, "up")) << dom;
  EXPECT_TRUE(card(dead, "down")) << dom;
  EXPECT_NE(dom.find("<img src=\"/thumb/" + live + ".jpg\""), std::string::npos) << dom;

  const std::string shot = std::string(testpaths::kHelperDir) + "/agent-status-page.png";
  // A picture left from an earlier run would otherwise pass the checks below even if the browser
  // wrote none.
  std::filesystem::remove(shot);
  std::vector<std::string> shotArgs = common;
  shotArgs.insert(shotArgs.end(), {"--screenshot=" + shot, url});
  auto screenshot = start(browser, shotArgs);
  ASSERT_EQ(screenshot->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*screenshot);
  const std::string png = readFile(shot);
  // A PNG starts with an 8-byte signature whose bytes 1 to 3 spell the name. The size check comes
  // first, as substr() throws when it starts past the end.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  std::cout << "the status page: " << shot << "\n";
  stop(*agent);
}

}  // namespace
