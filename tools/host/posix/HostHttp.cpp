#include "host/HostHttp.h"

#include <httplib.h>
#include <sys/socket.h>

#include "common/posix/HttpListen.h"
#include "common/PrometheusText.h"

#include <chrono>
#include <thread>

namespace tools {
namespace {

// A live client gets what came in each such interval at once.
constexpr auto kWriterWait = std::chrono::milliseconds(100);
// One thread per connection: every live client at once, and room for scrapes.
constexpr size_t kThreads = 48;
constexpr int kSendBuffer = 128 * 1024;
// Live clients of all programs together, so that they never take every
// thread and a scrape always finds one.
constexpr size_t kMaxLiveClients = 32;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

class HostHttp::Server {
 public:
  httplib::Server http;
  std::thread thread;
};

HostHttp::HostHttp(HostStatus& status) : mStatus(status) {
  for (size_t p = 0; p < status.programCount(); ++p) mFeeds.push_back(std::make_unique<LiveFeed>(status, p));
}

HostHttp::~HostHttp() { stop(); }

bool HostHttp::start(const ListenAddress& address, const std::string& token, std::string* bound,
                     std::string* error) {
  auto server = std::make_unique<Server>();
  httplib::Server& http = server->http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // A live client whose socket takes nothing for this long is gone.
  // Longer than a live client's allowed lag, so that a client that stops
  // reading is cut by its lag, counted, rather than by a failed write.
  http.set_write_timeout(5, 0);
  // A small send buffer per connection, so that a client that stops
  // reading shows as lag within seconds, and holds little kernel memory.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int buffer = kSendBuffer;
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  });
  http.set_read_timeout(5, 0);
  http.set_keep_alive_max_count(100);

  if (!token.empty()) {
    http.set_pre_routing_handler([token](const httplib::Request& request, httplib::Response& response) {
      if (bearerMatches(request.get_header_value("Authorization"), token)) return httplib::Server::HandlerResponse::Unhandled;
      response.status = 401;
      response.set_header("WWW-Authenticate", "Bearer");
      response.set_content("a bearer token is needed\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  HostStatus& status = mStatus;
  http.Get("/metrics", [&status](const httplib::Request&, httplib::Response& response) {
    response.set_content(status.metrics(nowNs()), PrometheusText::kContentType);
  });
  http.Get("/status", [&status](const httplib::Request&, httplib::Response& response) {
    response.set_content(status.status(nowNs()).dump(2) + "\n", "application/json");
  });
  http.Get("/healthz", [&status](const httplib::Request&, httplib::Response& response) {
    const std::vector<std::string> down = status.notDelivering(nowNs());
    if (down.empty()) {
      response.set_content("ok\n", "text/plain");
      return;
    }
    std::string text = "not delivering:";
    for (const std::string& name : down) text += " " + name;
    response.status = 503;
    response.set_content(text + "\n", "text/plain");
  });
  http.Get("/", [&status](const httplib::Request&, httplib::Response& response) {
    response.set_content(status.page(nowNs()), "text/html; charset=utf-8");
  });
  http.Get(R"(/live/([^/]+)\.ts)", [this](const httplib::Request& request, httplib::Response& response) {
    const std::string name = request.matches[1];
    LiveFeed* feed = nullptr;
    for (size_t p = 0; p < mStatus.programCount(); ++p) {
      if (mStatus.programName(p) == name) feed = mFeeds[p].get();
    }
    if (feed == nullptr) {
      response.status = 404;
      response.set_content("no such program played here: " + name + "\n", "text/plain");
      return;
    }
    std::shared_ptr<LiveClient> client;
    if (mLiveClients.fetch_add(1) < kMaxLiveClients) client = feed->join();
    if (!client) {
      mLiveClients.fetch_sub(1);
      response.status = 503;
      response.set_content("too many live clients of " + name + "\n", "text/plain");
      return;
    }
    response.set_header("Cache-Control", "no-cache");
    response.set_chunked_content_provider(
        "video/mp2t",
        [client, feed](size_t, httplib::DataSink& sink) {
          std::vector<LiveChunk> chunks;
          if (!client->take(&chunks, kWriterWait)) return false;
          if (chunks.empty()) return true;
          // One HTTP chunk, one send, per interval.
          std::string bytes;
          for (const LiveChunk& chunk : chunks) bytes += *chunk;
          if (!sink.write(bytes.data(), bytes.size())) return false;
          feed->sent(bytes.size());
          return true;
        },
        [this, client, feed](bool) {
          feed->leave(client);
          mLiveClients.fetch_sub(1);
        });
  });

  if (!listenInBackground(http, address, &server->thread, bound, error)) return false;
  mServer = std::move(server);
  return true;
}

void HostHttp::stop() {
  for (const auto& feed : mFeeds) feed->shutdown();
  if (!mServer) return;
  mServer->http.stop();
  if (mServer->thread.joinable()) mServer->thread.join();
  mServer.reset();
}

}  // namespace tools
