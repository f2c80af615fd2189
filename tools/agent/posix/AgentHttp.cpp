/*
 * Answers HTTP requests about the running programs: metrics, JSON status, health, an HTML page and
 * thumbnails. start() registers handlers that run on the server's pool threads; each takes its
 * view of the programs through snapshots() or thumbnail(), while setPrograms() may swap the list
 * at any time. mLock guards the list and the thumbnail cache and is held only briefly. mMaking
 * lets one picture be made at a time and is taken before mLock, never while holding it.
 */
#include "AgentHttp.h"

#include <httplib.h>
#include <sys/socket.h>

#include <thread>

#include "AgentReport.h"
#include "Clock.h"
#include "Thumbnail.h"
#include "common/posix/HttpListen.h"
#include "common/PrometheusText.h"

namespace tools {
namespace agent {
namespace {

// Scrapes, health checks and pages are short: a few threads do, while
// idle keep-alive connections (a browser's) give theirs back soon.
constexpr size_t kThreads = 16;
constexpr time_t kKeepAliveSeconds = 2;

double uptimeSeconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

// The server together with its background thread. The thread must be joined before this is
// destroyed, as destroying a joinable std::thread terminates the process.
class AgentHttp::Server {
 public:
  httplib::Server http;
  std::thread thread;
};

AgentHttp::AgentHttp(int64_t startNs) : mStartNs(startNs) {}

AgentHttp::~AgentHttp() { stop(); }

void AgentHttp::setPrograms(std::vector<std::shared_ptr<ProgramStats>> programs) {
  MutexLock hold(mLock);
  mPrograms = std::move(programs);
  // Cached pictures of programs no longer listed go too, so the cache does not grow as programs
  // come and go.
  for (auto it = mThumbs.begin(); it != mThumbs.end();) {
    bool kept = false;
    for (const auto& program : mPrograms) kept = kept || program->name() == it->first;
    it = kept ? std::next(it) : mThumbs.erase(it);
  }
}

// Copies the pointers under the lock and takes the snapshots after it. The shared ownership keeps
// a program's statistics alive even if setPrograms() drops it meanwhile.
std::vector<ProgramStats::Snapshot> AgentHttp::snapshots(int64_t nowNs) const {
  std::vector<std::shared_ptr<ProgramStats>> programs;
  {
    MutexLock hold(mLock);
    programs = mPrograms;
  }
  std::vector<ProgramStats::Snapshot> out;
  out.reserve(programs.size());
  for (const auto& program : programs) out.push_back(program->snapshot(nowNs));
  return out;
}

// Returns 0 with the picture in *jpeg, or an HTTP status with the reason in *why. A picture
// younger than kThumbEveryNs comes from the cache; an older one is used again if the key frame is
// still the same, and only otherwise is a new one made.
int AgentHttp::thumbnail(const std::string& name, int64_t nowNs, std::string* jpeg, std::string* why) {
  std::shared_ptr<ProgramStats> program;
  {
    MutexLock hold(mLock);
    for (const auto& p : mPrograms) {
      if (p->name() == name) program = p;
    }
    if (!program) {
      *why = "no such program served here: " + name;
      return 404;
    }
    const auto cached = mThumbs.find(name);
    if (cached != mThumbs.end() && nowNs - cached->second.madeNs < kThumbEveryNs) {
      *jpeg = cached->second.jpeg;
      return 0;
    }
  }
  // Decoding takes milliseconds: one at a time, and no lock held that the
  // other endpoints wait for.
  MutexLock making(mMaking);
  {
    // Looks again, because another request may have made this picture while this one waited for
    // mMaking.
    MutexLock hold(mLock);
    const auto cached = mThumbs.find(name);
    if (cached != mThumbs.end() && nowNs - cached->second.madeNs < kThumbEveryNs) {
      *jpeg = cached->second.jpeg;
      return 0;
    }
  }
  ProgramStats::KeyPicture key;
  if (!program->keyPicture(&key)) {
    *why = "no key frame of " + name + " yet (or a synthetic program, which has no picture)";
    return 404;
  }
  Thumb thumb;
  {
    MutexLock hold(mLock);
    const auto cached = mThumbs.find(name);
    // The same serial means no newer key frame: the old picture is kept and only its time is
    // renewed, which saves a decode.
    if (cached != mThumbs.end() && cached->second.serial == key.serial) thumb = cached->second;
  }
  if (thumb.jpeg.empty()) {
    ThumbnailImage image;
    if (!Thumbnail::make(key.codec, key.extra, key.message->data() + key.offset, key.size, &image, why)) {
      *why = name + ": " + *why;
      return 500;
    }
    thumb.jpeg = std::move(image.jpeg);
    thumb.serial = key.serial;
  }
  thumb.madeNs = nowNs;
  *jpeg = thumb.jpeg;
  MutexLock hold(mLock);
  mThumbs[name] = std::move(thumb);
  return 0;
}

bool AgentHttp::start(const ListenAddress& address, const std::string& token, std::string* bound,
                      std::string* error) {
  // Stays local until listening has succeeded, so after a failure mServer is unchanged and stop()
  // has no half-started server to end.
  auto server = std::make_unique<Server>();
  httplib::Server& http = server->http;
  // httplib takes ownership of the pool and deletes it.
  http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // Replaces httplib's default socket options. SO_REUSEADDR lets a restarted agent bind the port
  // while old connections are still in TIME_WAIT.
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A client that stalls while sending or reading gives its pool thread back after 5 s.
  http.set_read_timeout(5, 0);
  http.set_write_timeout(5, 0);
  http.set_keep_alive_max_count(100);
  http.set_keep_alive_timeout(kKeepAliveSeconds);
  // An empty token leaves all endpoints open. Otherwise the check runs before routing, so it
  // covers /healthz and the thumbnails as well; Unhandled lets the request go on to its route. The
  // token is captured by copy because the handler outlives this call.
  if (!token.empty()) {
    http.set_pre_routing_handler([token](const httplib::Request& request, httplib::Response& response) {
      if (bearerMatches(request.get_header_value("Authorization"), token)) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      response.status = 401;
      response.set_header("WWW-Authenticate", "Bearer");
      response.set_content("a bearer token is needed\n", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  http.Get("/metrics", [this](const httplib::Request&, httplib::Response& response) {
    // One reading of the clock serves both the snapshots and the uptime, so the figures in an
    // answer belong to the same moment.
    const int64_t now = monotonicNs();
    response.set_content(agentMetrics(snapshots(now), uptimeSeconds(now - mStartNs)), PrometheusText::kContentType);
  });
  http.Get("/status", [this](const httplib::Request&, httplib::Response& response) {
    const int64_t now = monotonicNs();
    response.set_content(agentStatus(snapshots(now), uptimeSeconds(now - mStartNs)).dump(2) + "\n", "application/json");
  });
  http.Get("/healthz", [this](const httplib::Request&, httplib::Response& response) {
    const std::vector<std::string> down = programsNotUp(snapshots(monotonicNs()));
    if (down.empty()) {
      response.set_content("ok\n", "text/plain");
      return;
    }
    std::string text = "not up:";
    for (const std::string& name : down) text += " " + name;
    // The status alone tells a prober that some program is down; the body names which.
    response.status = 503;
    response.set_content(text + "\n", "text/plain");
  });
  http.Get("/", [this](const httplib::Request&, httplib::Response& response) {
    const int64_t now = monotonicNs();
    response.set_header("Cache-Control", "no-cache");
    response.set_content(agentPage(snapshots(now), uptimeSeconds(now - mStartNs), kPageRefreshS),
                         "text/html; charset=utf-8");
  });
  // The name is a single path segment: /thumb/news.jpg asks for the program "news".
  http.Get(R"(/thumb/([^/]+)\.jpg)", [this](const httplib::Request& request, httplib::Response& response) {
    std::string jpeg, why;
    const int status = thumbnail(request.matches[1], monotonicNs(), &jpeg, &why);
    if (status != 0) {
      response.status = status;
      response.set_content(why + "\n", "text/plain");
      return;
    }
    response.set_header("Cache-Control", "no-cache");
    response.set_content(jpeg, "image/jpeg");
  });

  // Comes after all the set-up, since requests may arrive as soon as the socket listens.
  if (!listenInBackground(http, address, &server->thread, bound, error)) return false;
  mServer = std::move(server);
  return true;
}

// May be called again, as the destructor does: without a server it returns at once. The server is
// told to stop before the join, which would otherwise wait for a loop that does not end.
void AgentHttp::stop() {
  if (!mServer) return;
  mServer->http.stop();
  if (mServer->thread.joinable()) mServer->thread.join();
  mServer.reset();
}

}  // namespace agent
}  // namespace tools
