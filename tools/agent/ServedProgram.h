#pragma once
// One program as the agent serves it: its socket and presence, its own
// stop event, and for a live input the shared flow and the ingest that
// feeds it. Programs start and stop one by one on a reload; the others
// are not touched.

#include <memory>
#include <string>

#include "AgentOptions.h"
#include "LineOutput.h"
#include "ProgramServer.h"
#include "ProgramStats.h"
#include "StopEvent.h"

namespace tools {
namespace agent {

class LiveIngest;

// Used by the agent's main thread. All members are constant after open()
// but for what start() and requestStop() set going.
class ServedProgram {
 public:
  // Takes the program's presence and socket in directory; null, with the
  // reason in *error, when they cannot be had (or, for a file served at
  // --rate max, when the file will not do).
  static std::unique_ptr<ServedProgram> open(const ProgramSpec& entry, const AgentOptions& options,
                                             const std::string& directory, LineOutput& lines, std::string* error);
  // Stops (if requestStop() did not) and waits for every thread of the
  // program; then its socket and presence file go.
  ~ServedProgram();
  ServedProgram(const ServedProgram&) = delete;
  ServedProgram& operator=(const ServedProgram&) = delete;

  // Opens the input (in the background) and accepts clients.
  void start();
  // Tells every thread of the program to end, without waiting.
  void requestStop();
  const ProgramSpec& entry() const { return mEntry; }
  const std::shared_ptr<ProgramStats>& stats() const { return mStats; }

 private:
  explicit ServedProgram(const ProgramSpec& entry);

  const ProgramSpec mEntry;
  std::shared_ptr<ProgramStats> mStats;
  StopEvent mStop;
  std::shared_ptr<LiveFlow> mFlow;      // null: each connection has its own source
  std::unique_ptr<LiveIngest> mIngest;  // with mFlow
  std::unique_ptr<ProgramServer> mServer;
};

}  // namespace agent
}  // namespace tools
