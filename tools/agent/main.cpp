// ortolan-agent: the local streaming agent the plug-in connects to, serving
// synthetic or file-based programs on Unix-domain sockets (synthetic ones on
// named pipes on Windows).

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AgentOptions.h"
#include "LineOutput.h"
#include "MediaFile.h"
#include "Platform.h"
#include "ProfileBuilder.h"
#include "ProgramServer.h"
#include "common/ServiceNotify.h"
#include "os/PipeClient.h"

namespace {

using namespace tools::agent;

constexpr int64_t kWaitSliceNs = 1000000000;

int fail(const std::string& reason) {
  std::fprintf(stderr, "ortolan-agent: %s\n", reason.c_str());
  return 1;
}

#ifndef _WIN32
std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
#endif

// The settings of one program's connections, its profile read from the file
// when it has one. False, with the reason in *error, when the file will not do.
bool settingsFor(const AgentOptions& options, const ProgramSpec& program, SessionSettings* settings,
                 std::string* error) {
  settings->displayName = program.displayName;
  settings->input = program.input;
  settings->synthetic = SyntheticParams{options.fps, options.gop, options.bitrate, options.audioFps};
  settings->rate = options.rate;
  settings->stamp = options.stamp;
  settings->closeAfter = options.closeAfter;
  settings->closeMidBody = options.closeMidBody;
  settings->stallMidBody = options.stallMidBody;
  settings->badEnvelope = options.badEnvelope;
  settings->faultyConnections = options.faultyConnections;
  if (program.input.empty()) {
    settings->profileMessage = syntheticProfileMessage(program.displayName, settings->synthetic);
  } else {
#ifdef _WIN32
    // The options refuse a media file here.
    *error = "no media files on this system: " + program.input;
    return false;
#else
    const std::unique_ptr<MediaFile> file = MediaFile::open(program.input, error);
    if (!file) return false;
    settings->profileMessage = fileProfileMessage(program.displayName, baseName(program.input), file->streams());
#endif
  }
  if (settings->profileMessage.empty()) {
    *error = "cannot build the profile of " + program.displayName;
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in \n alone, as on Linux, for the programs that read them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  AgentOptions options;
  if (const std::optional<int> status = parseAgentOptions(argc, argv, &options)) return *status;
  std::string error;
  // Before any thread, which inherits the blocked signals.
  SignalWaiter signals;
  StopEvent stop;
  if (!stop.valid()) return fail("cannot create the stop event");
  LineOutput lines;
  const std::string directory = os::pipeDirectory();

  std::vector<std::unique_ptr<ProgramServer>> servers;
  for (const ProgramSpec& program : options.programs) {
    SessionSettings settings;
    if (!settingsFor(options, program, &settings, &error)) return fail(error);
    std::unique_ptr<ProgramServer> server = ProgramServer::open(std::move(settings), directory, stop, lines, &error);
    if (!server) return fail(error);
    servers.push_back(std::move(server));
  }
  // Every socket listens already (clients wait in its backlog), and "ready"
  // comes before any connection's line.
  lines.write("ready");
  for (const std::unique_ptr<ProgramServer>& server : servers) server->start();
  tools::ServiceNotify service;
  service.ready("serving " + std::to_string(servers.size()) + " programs");

  const int64_t deadline =
      options.durationSeconds ? monotonicNs() + static_cast<int64_t>(*options.durationSeconds * 1e9) : 0;
  // Until a signal, or the duration is over.
  for (;;) {
    service.keepAlive();
    int64_t slice = service.keepAliveEveryMs() > 0 ? std::min(kWaitSliceNs, service.keepAliveEveryMs() * 1000000) : kWaitSliceNs;
    if (options.durationSeconds) {
      const int64_t left = deadline - monotonicNs();
      if (left <= 0) break;
      slice = std::min(slice, left);
    }
    if (signals.wait(slice) != 0) break;
  }
  stop.set();
  for (const std::unique_ptr<ProgramServer>& server : servers) server->join();
  servers.clear();
  return 0;
}
