// ortolan-host --http against the real agent: the metrics an operator
// scrapes, the health check following the agent, the live MPEG-TS output, a
// live client that stops reading, and the token rule. Loopback only; every
// wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ToolProcesses.h"
#include "support/MetricSample.h"

namespace {

using namespace tooltest;
using namespace std::chrono_literals;

// A connected loopback socket, closed with the object.
class Socket {
 public:
  // Leaves mFd at -1 when the socket or the connection fails, so callers learn of it through ok()
  // or a false send(). A receiveBuffer of 0 keeps the system's default size.
  explicit Socket(uint16_t port, int receiveBuffer = 0) {
    mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) return;
    // Set before connect, because TCP settles the window scaling in the handshake; shrinking the
    // buffer later would not bound the backlog as well.
    if (receiveBuffer > 0) ::setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    // Five seconds for each single recv or send. The loops below look at their deadline only
    // between reads, so this is what keeps a silent peer from blocking them for good.
    timeval wait{5, 0};
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setsockopt(mFd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(mFd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(mFd);
      // Marks the object as unconnected, so that the destructor does not close the same descriptor
      // number a second time.
      mFd = -1;
    }
  }
  ~Socket() {
    if (mFd >= 0) ::close(mFd);
  }
  // A copy would close the descriptor under the other object.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return mFd >= 0; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
  // the whole test program. A partial send counts as failure and is not continued, which suits the
  // short requests sent here.
  bool send(const std::string& text) { return ok() && ::send(mFd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()); }
  // Bytes read, 0 at the end of the stream, -1 on a time-out or error.
  ssize_t read(char* buffer, size_t size) { return ::recv(mFd, buffer, size, 0); }

 private:
  int mFd = -1;
};

// A parsed answer: head runs from the status line up to, but not including, the blank line. The
// body is kept as it came, so a chunked one would still hold its size lines.
struct Reply {
  int status = 0;
  std::string head, body;
};

// Connection: close matters to get(), which reads until the server ends the stream and does not
// look at any Content-Length. An empty token sends no Authorization header at all.
std::string request(const std::string& path, const std::string& token = "") {
  std::string text = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!token.empty()) text += "Authorization: Bearer " + token + "\r\n";
  return text + "\r\n";
}

// A whole reply over a connection of its own; nullopt when none came.
std::optional<Reply> get(uint16_t port, const std::string& path, const std::string& token = "") {
  Socket socket(port);
  if (!socket.send(request(path, token))) return std::nullopt;
  std::string all;
  char buffer[65536];
  // Checked between reads only: a read begun just before the deadline can add its own five
  // seconds.
  const auto deadline = Clock::now() + 10s;
  ssize_t n;
  while (Clock::now() < deadline && (n = socket.read(buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  const size_t end = all.find("\r\n\r\n");
  // A missing status line or an unfinished head gives nullopt. A body cut short by the deadline or
  // an error is not noticed here and is returned as far as it came.
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return std::nullopt;
  Reply reply;
  // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 503 ..." yields 503.
  reply.status = std::stoi(all.substr(9, 3));
  reply.head = all.substr(0, end);
  reply.body = all.substr(end + 4);
  return reply;
}

using testhost::metricSample;

// Fixture for the tests below. startHttpHost() sets mPort and waitHealth() reads it, so the host
// must be started first, and starting another one points the later requests at that one.
class HostHttp : public EndToEnd {
 protected:
  // A host with --http on a free loopback port; its port in mPort.
  std::unique_ptr<Child> startHttpHost(const std::vector<std::string>& programs, std::vector<std::string> extra = {}) {
    // Port 0 has the system choose a free port, which the host then prints. The duration is an
    // upper bound, as the tests stop their host themselves.
    std::vector<std::string> args = {"--http", "127.0.0.1:0", "--duration", "60"};
    for (const std::string& p : programs) args.insert(args.end(), {"--program", p});
    args.insert(args.end(), extra.begin(), extra.end());
    auto host = startHost(args);
    const auto line = host->waitForLine([](const std::string& l) { return l.rfind("http 127.0.0.1:", 0) == 0; }, kStartWait);
    EXPECT_TRUE(line) << stderrOf(*host);
    mPort = line ? static_cast<uint16_t>(std::stoul(line->substr(line->rfind(':') + 1))) : 0;
    return host;
  }

  // Waits until /healthz answers status.
  std::optional<Reply> waitHealth(int status, const std::string& token = "") {
    std::optional<Reply> reply;
    const auto deadline = Clock::now() + 20s;
    // A refused connection or another status is simply tried again, since the host may still be on
    // its way to the wanted state. The last reply is kept for the failure message.
    while (Clock::now() < deadline) {
      reply = get(mPort, "/healthz", token);
      if (reply && reply->status == status) return reply;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "/healthz never answered " << status << (reply ? ": " + reply->body : std::string());
    return std::nullopt;
  }

  uint16_t mPort = 0;
};

TEST_F(HostHttp, MetricsStatusAndPageShowTheFlow) {
  const std::string a = program(101), b = program(102);
  auto agent = startAgent({"--program", a, "--program", b, "--stamp"});
  // Four receivers over two programs make two for each, the number expected from both /metrics and
  // /status below.
  auto host = startHttpHost({a, b}, {"--receivers", "4", "--stamp"});
  ASSERT_NE(mPort, 0);
  ASSERT_TRUE(waitHealth(200));

  const std::string frames = "ortolan_host_frames_delivered_total{program=\"" + a + "\"}";
  const std::optional<Reply> first = get(mPort, "/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->head.find("text/plain; version=0.0.4"), std::string::npos) << first->head;
  // Time for the delivered-frames counter to grow between the two scrapes.
  std::this_thread::sleep_for(1s);
  const std::optional<Reply> second = get(mPort, "/metrics");
  ASSERT_TRUE(second);
  ASSERT_TRUE(metricSample(first->body, frames)) << first->body;
  EXPECT_GT(*metricSample(second->body, frames), *metricSample(first->body, frames));
  EXPECT_EQ(metricSample(second->body, "ortolan_host_receivers{program=\"" + b + "\"}"), std::optional<double>(2));
  EXPECT_EQ(metricSample(second->body, "ortolan_host_program_delivering{program=\"" + a + "\"}"), std::optional<double>(1));
  const std::string latencyCount = "ortolan_host_delivery_latency_seconds_count{program=\"" + a + "\"}";
  ASSERT_TRUE(metricSample(second->body, latencyCount)) << second->body;
  EXPECT_GT(*metricSample(second->body, latencyCount), 0);

  if (onPath("promtool")) {
    const std::string file = path("metrics.txt");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // promtool reads it.
    std::ofstream(file) << second->body;
    auto check = start("sh", {"-c", "promtool check metrics < " + file});
    EXPECT_EQ(check->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*check) << second->body;
  } else {
    std::cout << "promtool is not installed (Debian's prometheus package): the format check is skipped\n";
  }

  const std::optional<Reply> status = get(mPort, "/status");
  ASSERT_TRUE(status);
  const nlohmann::json json = nlohmann::json::parse(status->body);
  EXPECT_TRUE(json.at("healthy").get<bool>());
  // Fatal on purpose: indexing a const json array is not range-checked, and the lines below use
  // elements 0 and 1. They also expect the programs in the order of the command line.
  ASSERT_EQ(json.at("programs").size(), 2u);
  EXPECT_EQ(json["programs"][0].at("program"), a);
  EXPECT_EQ(json["programs"][0].at("receivers"), 2);
  EXPECT_GT(json["programs"][0].at("frames").get<uint64_t>(), 0u);
  EXPECT_TRUE(json["programs"][1].at("delivering").get<bool>());

  const std::optional<Reply> page = get(mPort, "/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("http-equiv=\"refresh\""), std::string::npos);
  EXPECT_NE(page->body.find("data-program=\"" + a + "\""), std::string::npos);
  EXPECT_EQ(page->body.find("<script src"), std::string::npos);
  EXPECT_EQ(page->body.find("http://"), std::string::npos);  // nothing from elsewhere

  stop(*host);
  stop(*agent);
}

TEST_F(HostHttp, HealthFollowsTheAgent) {
  const std::string a = program(111), b = program(112);
  // One agent for each program, so that killing one leaves the other delivering and the health
  // check has to tell them apart.
  auto steady = startAgent({"--program", a});
  auto killed = startAgent({"--program", b});
  auto host = startHttpHost({a, b});
  ASSERT_NE(mPort, 0);
  ASSERT_TRUE(waitHealth(200));
  // SIGKILL cannot be caught, so the agent gets no chance to say goodbye and the host has to
  // notice the loss by itself.
  killed->signal(SIGKILL);
  killed->waitExit(kExitWait);
  const std::optional<Reply> down = waitHealth(503);
  ASSERT_TRUE(down);
  EXPECT_NE(down->body.find(b), std::string::npos) << down->body;
  EXPECT_EQ(down->body.find(a), std::string::npos) << down->body;
  // A new agent for the same program, under the same running host: health must return without a
  // host restart.
  auto back = startAgent({"--program", b});
  EXPECT_TRUE(waitHealth(200));
  stop(*host);
  stop(*steady);
  stop(*back);
}

TEST_F(HostHttp, LiveOutputCarriesTheClipsStreams) {
  if (!onPath("ffmpeg") || !onPath("ffprobe")) GTEST_SKIP() << "ffmpeg and ffprobe are not installed";
  const std::string clip = path("clip.mp4");
  auto ffmpeg = start("ffmpeg", clipArguments(clip));
  if (ffmpeg->waitExit(kExitWait) != std::optional<int>(0)) GTEST_SKIP() << "ffmpeg cannot make the clip";
  const std::string a = program(121);
  auto agent = startAgent({"--program", a, "--input", clip});
  auto host = startHttpHost({a});
  ASSERT_NE(mPort, 0);
  ASSERT_TRUE(waitHealth(200));
  // The stream is live, but ffprobe exits once it has identified the streams. rw_timeout is in
  // microseconds, so 10000000 gives up after 10 s without data.
  auto probe = start("ffprobe", {"-v", "error", "-rw_timeout", "10000000", "-show_entries",
                                 "stream=codec_type,codec_name,width,height", "-of", "compact",
                                 "http://127.0.0.1:" + std::to_string(mPort) + "/live/" + a + ".ts"});
  ASSERT_EQ(probe->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*probe);
  std::string out;
  for (const std::string& line : probe->lines()) out += line + "\n";
  // The compact format prints one stream a line with fields joined by "|", in ffprobe's own order
  // rather than the order asked for above.
  EXPECT_NE(out.find("codec_name=h264|codec_type=video|width=320|height=240"), std::string::npos) << out;
  EXPECT_NE(out.find("codec_name=aac|codec_type=audio"), std::string::npos) << out;

  // A client that joins a running mux starts with the tables, then video.
  Socket first(mPort);
  // Nothing reads from this client; it is there to be connected before the later one.
  ASSERT_TRUE(first.send(request("/live/" + a + ".ts")));
  std::this_thread::sleep_for(1200ms);  // past a key frame of the first client's flow
  Socket later(mPort);
  ASSERT_TRUE(later.send(request("/live/" + a + ".ts")));
  std::string bytes;
  char buffer[65536];
  const auto deadline = Clock::now() + 10s;
  while (bytes.size() < 16384 && Clock::now() < deadline) {
    const ssize_t n = later.read(buffer, sizeof buffer);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  const size_t head = bytes.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  // The live reply is chunked, so a hexadecimal size line stands between head and data. With head
  // at 100 and a size of "5e0", that line starts at 104, its line end is at 107 and the data
  // begins at 109.
  const size_t body = bytes.find("\r\n", head + 4) + 2;  // past the first chunk's size line
  ASSERT_GE(bytes.size(), body + 3 * 188);
  std::vector<int> pids;
  // Transport stream packets are 188 bytes long and start with the sync byte 0x47. Stepping
  // through three of them needs 564 bytes with no chunk boundary in between.
  for (size_t at = body; at < body + 3 * 188; at += 188) {
    ASSERT_EQ(static_cast<uint8_t>(bytes[at]), 0x47);
    // The PID is 13 bits: the low five of the second byte, then the third. Bytes 0x41 0x00 give
    // 256; 0x40 0x00 give 0, the PID of the PAT.
    pids.push_back((static_cast<uint8_t>(bytes[at + 1]) & 0x1f) << 8 | static_cast<uint8_t>(bytes[at + 2]));
  }
  EXPECT_NE(std::find(pids.begin(), pids.end(), 0), pids.end()) << "no PAT among the first packets";

  const std::optional<Reply> missing = get(mPort, "/live/zzzz-9.ts");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  stop(*host);
  stop(*agent);
}

// A client that stops reading falls behind and is cut off; a client that
// reads, and the receivers, go on.
TEST_F(HostHttp, AStalledLiveClientIsCutOffWhileTheOthersGoOn) {
  const std::string a = program(131);
  auto agent = startAgent({"--program", a, "--bitrate", "8000000"});
  auto host = startHttpHost({a}, {"--receivers", "3"});
  ASSERT_NE(mPort, 0);
  ASSERT_TRUE(waitHealth(200));
  const std::string path = "/live/" + a + ".ts";

  // Shared with the reader thread: the test clears the flag to end it and samples the byte count
  // while it runs.
  std::atomic<bool> reading{true};
  std::atomic<uint64_t> readBytes{0};
  std::thread reader([&] {
    Socket socket(mPort);
    if (!socket.send(request(path))) return;
    char buffer[65536];
    const auto deadline = Clock::now() + 40s;
    while (reading && Clock::now() < deadline) {
      const ssize_t n = socket.read(buffer, sizeof buffer);
      if (n <= 0) break;
      readBytes += static_cast<uint64_t>(n);
    }
  });
  // The tiny receive buffer fills almost at once, so the unread data piles up on the host's side
  // instead of in this socket.
  Socket stalled(mPort, 4096);
  ASSERT_TRUE(stalled.send(request(path)));

  const std::string cut = "ortolan_host_live_clients_cut_total{program=\"" + a + "\"}";
  const std::string frames = "ortolan_host_frames_delivered_total{program=\"" + a + "\"}";
  std::optional<double> cutCount, framesAtCut;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    const std::optional<Reply> metrics = get(mPort, "/metrics");
    // A failed scrape or an absent sample leaves this empty, and the loop tries again.
    cutCount = metrics ? metricSample(metrics->body, cut) : std::nullopt;
    if (cutCount && *cutCount >= 1) {
      // Taken from the same scrape that shows the cut, so the comparison further down counts only
      // frames delivered after it.
      framesAtCut = metricSample(metrics->body, frames);
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(cutCount && *cutCount >= 1) << "the stalled client was never cut off";
  // The stalled connection ends once what was on its way is read.
  char buffer[65536];
  // Starts at 1 only to enter the loop. An orderly close ends it with 0; a time-out or a reset
  // leaves -1 and fails the check below.
  ssize_t n = 1;
  const auto drained = Clock::now() + 20s;
  while (n > 0 && Clock::now() < drained) n = stalled.read(buffer, sizeof buffer);
  EXPECT_EQ(n, 0) << "the stalled client's connection stayed open";

  const uint64_t before = readBytes;
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(readBytes.load(), before) << "the reading client stopped getting data";
  const std::optional<Reply> later = get(mPort, "/metrics");
  ASSERT_TRUE(later && framesAtCut);
  EXPECT_GT(*metricSample(later->body, frames), *framesAtCut);
  // Still exactly one: the client that reads was not cut off as well.
  EXPECT_EQ(metricSample(later->body, cut), std::optional<double>(1));
  // The reader sees the flag once its current read returns, after five seconds at the latest, so
  // the join is bounded.
  reading = false;
  reader.join();
  // Every receiver's checks held.
  stop(*host);
  stop(*agent);
}

TEST_F(HostHttp, TheTokenRule) {
  const std::string a = program(141);
  // Refused before anything listens: no bind to a non-loopback address happens.
  for (const char* address : {"0.0.0.0:0", "[::]:0", "192.0.2.1:8081"}) {
    auto refused = startHost({"--program", a, "--http", address});
    EXPECT_EQ(refused->waitExit(kExitWait), std::optional<int>(2)) << address;
    EXPECT_NE(stderrOf(*refused).find("needs --http-token"), std::string::npos) << stderrOf(*refused);
    // Nothing printed, or at least no listening line first; emptiness is tested before the first
    // line is looked at.
    EXPECT_TRUE(refused->lines().empty() || refused->lines()[0].rfind("http ", 0) != 0);
  }
  // A token given is required, on loopback too.
  auto agent = startAgent({"--program", a});
  auto host = startHttpHost({a}, {"--http-token", "s3cret"});
  ASSERT_NE(mPort, 0);
  // The last path names a program this host does not run. It must answer 401, not 404, which shows
  // that the token is checked before the path is looked up.
  for (const char* path : {"/metrics", "/status", "/healthz", "/", "/live/x-1.ts"}) {
    const std::optional<Reply> without = get(mPort, path);
    ASSERT_TRUE(without) << path;
    EXPECT_EQ(without->status, 401) << path;
    // Differs from the real token only in the case of its last letter, so the comparison has to be
    // exact.
    const std::optional<Reply> wrong = get(mPort, path, "s3creT");
    ASSERT_TRUE(wrong) << path;
    EXPECT_EQ(wrong->status, 401) << path;
  }
  const std::optional<Reply> with = get(mPort, "/status", "s3cret");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->status, 200);
  // A host stopped before its receiver's first profile ends in failure.
  ASSERT_TRUE(waitHealth(200, "s3cret"));
  stop(*host);
  // The same token from a file, which no process list shows.
  const std::string file = path("token");
  // The file ends in a newline while the requests below send the token without one, so the host
  // must not take the newline as part of it.
  std::ofstream(file) << "s3cret\n";
  auto fromFile = startHttpHost({a}, {"--http-token-file", file});
  ASSERT_NE(mPort, 0);
  const std::optional<Reply> without = get(mPort, "/status");
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);
  const std::optional<Reply> withFile = get(mPort, "/status", "s3cret");
  ASSERT_TRUE(withFile);
  EXPECT_EQ(withFile->status, 200);
  // Needed before the stop for the same reason as with the first host.
  ASSERT_TRUE(waitHealth(200, "s3cret"));
  stop(*fromFile);
  stop(*agent);
}

}  // namespace
