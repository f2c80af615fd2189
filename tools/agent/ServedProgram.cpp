/*
 * Assembles everything one program needs and controls its life. open() turns the program entry and
 * the agent's options into session settings, then chooses among three sources: synthetic frames, a
 * file read separately by each connection, or one ingest feeding all sessions through a shared
 * flow. start() sets the ingest and the server going. requestStop() signals both without waiting,
 * and the destructor does the waiting.
 */
#include "ServedProgram.h"

#include <cmath>

#include "ProfileBuilder.h"
#ifndef _WIN32
#include "LiveIngest.h"
#include "MediaFile.h"
#endif

namespace tools {
namespace agent {
namespace {

#ifndef _WIN32
// Keeps the directory out of the profile: /a/b.ts gives b.ts, and a path without a slash is
// returned whole.
std::string baseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
#endif

}  // namespace

#ifdef _WIN32
// The unique_ptr member needs a complete type to destroy, even where it is always null.
class LiveIngest {};
#endif

ServedProgram::ServedProgram(const ProgramSpec& entry) : mEntry(entry) {}

std::unique_ptr<ServedProgram> ServedProgram::open(const ProgramSpec& entry, const AgentOptions& options,
                                                   const std::string& directory, LineOutput& lines,
                                                   std::string* error) {
  std::unique_ptr<ServedProgram> program(new ServedProgram(entry));
  // The server and its threads wait on this event, so without it they could not be told to end.
  if (!program->mStop.valid()) {
    *error = "cannot create the stop event";
    return nullptr;
  }
  SessionSettings settings;
  settings.displayName = entry.displayName;
  settings.input = entry.input;
  settings.synthetic = SyntheticParams{options.fps, options.gop, options.bitrate, options.audioFps};
  settings.rate = options.rate;
  settings.stamp = options.stamp;
  settings.closeAfter = options.closeAfter;
  settings.closeMidBody = options.closeMidBody;
  settings.stallMidBody = options.stallMidBody;
  settings.badEnvelope = options.badEnvelope;
  settings.faultyConnections = options.faultyConnections;
  // The primary goes first and the backups follow in order; the ingest gets the same order below,
  // so an input index means the same in both lists.
  std::vector<std::string> inputs;
  if (!entry.input.empty()) inputs.push_back(entry.input);
  inputs.insert(inputs.end(), entry.backups.begin(), entry.backups.end());
  // A shared live ingest, unless each connection reads the file itself.
  const bool live = !entry.input.empty() && !(options.rate == Rate::kMax && entry.backups.empty());
  // Transport checks are turned on only when an HTTP option is given. The name joins both ids, so
  // pid 12 and cid 3 give 12-3.
  program->mStats = std::make_shared<ProgramStats>(entry.pid + "-" + std::to_string(entry.cid), std::move(inputs),
                                                   live, !options.http.empty());
  settings.stats = program->mStats;
  if (entry.input.empty()) {
    settings.profileMessage = syntheticProfileMessage(entry.displayName, settings.synthetic);
    if (settings.profileMessage.empty()) {
      *error = "cannot build the profile of " + entry.displayName;
      return nullptr;
    }
  } else {
#ifdef _WIN32
    *error = "no media inputs on this system: " + entry.input;
    return nullptr;
#else
    if (options.rate == Rate::kMax && entry.backups.empty()) {
      // As fast as each connection takes it: a source per connection, the
      // benchmarks' and fault tests' form.
      const std::unique_ptr<MediaFile> file = MediaFile::open(entry.input, error);
      // The file is opened here only for its stream list and closed at the end of this block, so
      // an unusable file fails open() before any client can connect.
      if (!file) return nullptr;
      settings.profileMessage = fileProfileMessage(entry.displayName, baseName(entry.input), file->streams());
      if (settings.profileMessage.empty()) {
        *error = "cannot build the profile of " + entry.displayName;
        return nullptr;
      }
    } else {
      // The sessions and the ingest share this flow. No profile message is put in the settings on
      // this path.
      program->mFlow = std::make_shared<LiveFlow>();
      settings.flow = program->mFlow;
      IngestSettings ingest;
      ingest.displayName = entry.displayName;
      ingest.inputs.push_back(entry.input);
      ingest.inputs.insert(ingest.inputs.end(), entry.backups.begin(), entry.backups.end());
      ingest.tsProgram = entry.tsProgram;
      ingest.loop = entry.loop;
      // Seconds become whole nanoseconds, rounded to the nearest: 2.5 gives 2500000000.
      ingest.timeoutNs = static_cast<int64_t>(std::llround(entry.timeoutSeconds * 1e9));
      ingest.stamp = options.stamp;
      ingest.stats = program->mStats;
      program->mIngest = std::make_unique<LiveIngest>(std::move(ingest), program->mFlow);
    }
#endif
  }
  // The server keeps a reference to mStop, so it must be gone before that member is; the
  // destructor resets it explicitly. Settings are moved away here and must not be used afterwards.
  program->mServer = ProgramServer::open(std::move(settings), directory, program->mStop, lines, error);
  if (!program->mServer) return nullptr;
  return program;
}

ServedProgram::~ServedProgram() {
  // Harmless when a stop was already requested, and needed when it was not, since the resets below
  // wait for threads.
  requestStop();
  // The ingest first: it closes the flow, which ends the sessions waiting on
  // it; then the server joins them.
  mIngest.reset();
  mServer.reset();
}

void ServedProgram::start() {
#ifndef _WIN32
  // Null for a synthetic program or one with a source per connection, where only the server has to
  // start.
  if (mIngest) mIngest->start();
#endif
  mServer->start();
}

void ServedProgram::requestStop() {
#ifndef _WIN32
  if (mIngest) mIngest->requestStop();
#endif
  mStop.set();
}

}  // namespace agent
}  // namespace tools
