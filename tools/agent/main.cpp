// ortolan-agent: the local streaming agent the plug-in connects to, serving
// synthetic programs and live inputs (any libavformat URL, or a file) on
// Unix-domain sockets (synthetic ones on named pipes on Windows).

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <malloc.h>
#include <signal.h>
extern "C" {
#include <libavformat/avformat.h>
}
#endif

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AgentHttp.h"
#include "AgentLog.h"
#include "AgentOptions.h"
#include "LineOutput.h"
#include "Platform.h"
#include "ServedProgram.h"
#include "common/ServiceNotify.h"
#include "os/PipeClient.h"
#ifndef _WIN32
#include "AgentConfig.h"
#endif

#if defined(__SANITIZE_THREAD__)
// libsrt's own threads race on its sockets' teardown (srt::CUDT::~CUDT), in
// the library alone: not this program's to fix, and it hides every other
// report of a run that uses SRT.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { return "race:libsrt\ncalled_from_lib:libsrt-gnutls.so\n"; }
#endif

namespace {

using namespace tools::agent;

constexpr int64_t kWaitSliceNs = 1000000000;
#ifndef _WIN32
// sysexits' EX_CONFIG: restarting cannot mend the file, so the unit does not
// (RestartPreventExitStatus=).
constexpr int kConfigRefused = 78;
#endif

using Programs = std::map<std::string, std::unique_ptr<ServedProgram>>;

int fail(const std::string& reason) {
  std::fprintf(stderr, "ortolan-agent: %s\n", reason.c_str());
  return 1;
}

std::vector<std::shared_ptr<ProgramStats>> statsOf(const Programs& running) {
  std::vector<std::shared_ptr<ProgramStats>> stats;
  for (const auto& [name, program] : running) stats.push_back(program->stats());
  return stats;
}

// Every program told first, then each waited for: they end side by side.
void stopAll(std::vector<std::unique_ptr<ServedProgram>> programs) {
  for (const std::unique_ptr<ServedProgram>& program : programs) program->requestStop();
  programs.clear();
}

#ifndef _WIN32
// The config file read again: programs added start, removed ones stop,
// changed ones start over; the others go on untouched. A file that will not
// do changes nothing.
void reload(const AgentOptions& options, const std::string& directory, LineOutput& lines, Programs* running,
            tools::ServiceNotify& service) {
  std::vector<ProgramSpec> wanted;
  std::string error;
  if (!loadAgentConfig(options.configPath, &wanted, &error)) {
    logRecord(LogLevel::kError, "reload refused, the programs go on as they were: " + error);
    return;
  }
  std::map<std::string, const ProgramSpec*> byName;
  for (const ProgramSpec& entry : wanted) byName[entry.displayName] = &entry;
  std::vector<std::unique_ptr<ServedProgram>> leaving;
  size_t removed = 0, restarted = 0, added = 0;
  for (auto it = running->begin(); it != running->end();) {
    const auto next = byName.find(it->first);
    if (next == byName.end() || *next->second != it->second->entry()) {
      (next == byName.end() ? removed : restarted)++;
      leaving.push_back(std::move(it->second));
      it = running->erase(it);
    } else {
      ++it;
    }
  }
  // Their names must be free before the new ones take them.
  stopAll(std::move(leaving));
  for (const ProgramSpec& entry : wanted) {
    if (running->count(entry.displayName) != 0) continue;
    std::unique_ptr<ServedProgram> program = ServedProgram::open(entry, options, directory, lines, &error);
    if (!program) {
      logRecord(LogLevel::kError, entry.displayName + ": not served: " + error);
      continue;
    }
    program->start();
    running->emplace(entry.displayName, std::move(program));
    ++added;
  }
  added -= std::min(added, restarted);
  logRecord(LogLevel::kInfo, "reloaded " + options.configPath + ": " + std::to_string(added) + " added, " +
                                 std::to_string(removed) + " removed, " + std::to_string(restarted) +
                                 " restarted, " + std::to_string(running->size()) + " served");
  service.status("serving " + std::to_string(running->size()) + " programs");
}
#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in \n alone, as on Linux, for the programs that read them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  AgentOptions options;
  if (const std::optional<int> status = parseAgentOptions(argc, argv, &options)) return *status;
  LogLevel level = LogLevel::kInfo;
  parseLogLevel(options.logLevel, &level);
  setLogLevel(level);
  std::string error;
#ifndef _WIN32
  if (!options.configPath.empty() && !loadAgentConfig(options.configPath, &options.programs, &error)) {
    fail(error);
    return kConfigRefused;
  }
  captureLibavLog();
  avformat_network_init();
  // Frame messages come and go all the time on hundreds of threads: a few
  // shared arenas keep the memory they leave behind small.
  mallopt(M_ARENA_MAX, 4);
#endif
  // Before any thread, which inherits the blocked signals.
  SignalWaiter signals;
  LineOutput lines;
  const std::string directory = os::pipeDirectory();

  Programs running;
  for (const ProgramSpec& entry : options.programs) {
    std::unique_ptr<ServedProgram> program = ServedProgram::open(entry, options, directory, lines, &error);
    // Nothing half-starts: what was opened goes again on the way out.
    if (!program) return fail(error);
    running.emplace(entry.displayName, std::move(program));
  }
  std::unique_ptr<AgentHttp> http;
  if (!options.http.empty()) {
    http = std::make_unique<AgentHttp>(monotonicNs());
    http->setPrograms(statsOf(running));
    std::string bound;
    if (!http->start(options.httpAddress, options.httpToken, &bound, &error)) return fail("--http: " + error);
    lines.write("http " + bound);
  }
  // Every socket listens already (clients wait in its backlog), and "ready"
  // comes before any connection's line.
  lines.write("ready");
  for (auto& [name, program] : running) program->start();
  tools::ServiceNotify service;
  service.ready("serving " + std::to_string(running.size()) + " programs");

  const int64_t deadline =
      options.durationSeconds ? monotonicNs() + static_cast<int64_t>(*options.durationSeconds * 1e9) : 0;
  // Serving from here on. Until a signal that ends it, or the duration is over.
  for (;;) {
    service.keepAlive();
    int64_t slice = service.keepAliveEveryMs() > 0 ? std::min(kWaitSliceNs, service.keepAliveEveryMs() * 1000000)
                                                   : kWaitSliceNs;
    if (options.durationSeconds) {
      const int64_t left = deadline - monotonicNs();
      if (left <= 0) break;
      slice = std::min(slice, left);
    }
    const int signal = signals.wait(slice);
    if (signal == 0) continue;
#ifndef _WIN32
    if (signal == SIGHUP) {
      if (options.configPath.empty()) {
        logRecord(LogLevel::kInfo, "SIGHUP: no config file to read again");
      } else {
        reload(options, directory, lines, &running, service);
        if (http) http->setPrograms(statsOf(running));
      }
      continue;
    }
#endif
    break;
  }
  service.stopping();
  if (http) http->stop();
  std::vector<std::unique_ptr<ServedProgram>> all;
  for (auto& [name, program] : running) all.push_back(std::move(program));
  running.clear();
  stopAll(std::move(all));
  return 0;
}
