#pragma once
// What the tests of tests/tools need of the system under the programs they
// start: the programs' file names, how long they may take, the machine-wide
// objects of masters and agents, and how a program is asked to stop. The two
// systems' parts are posix/ToolSystem.cpp and win32/ToolSystem.cpp.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "support/ChildProcess.h"

namespace tooltest {

// Generous: the processes may be sanitizer builds on a busy machine, or run
// under Wine.
extern const std::chrono::seconds kStartWait;
extern const std::chrono::seconds kExitWait;
// A receiver that played for a whole run got at least this share of the
// frames sent meanwhile (1/N): room for a slow start, wider under Wine.
extern const unsigned kFrameShareDivisor;

// The file of the program `name` (no suffix) in dir.
std::string programFile(const std::string& dir, const std::string& name);
// True when PATH holds a program of that name this process may run.
bool onPath(const std::string& program);

// The variables that put the agents' pipes and presence objects of the
// programs started into dir; none where they live in a machine-wide
// namespace of their own.
std::map<std::string, std::string> pipeDirectoryEnvironment(const std::string& dir);
// True while the presence object of the agent serving displayName exists,
// held or not, with pipe directory dir.
bool presenceObjectExists(const std::string& dir, const std::string& displayName);
// Whether an agent ended by kill() leaves its presence object behind: a
// file stays (its lock goes with the agent), an event goes with its last
// handle.
extern const bool kKilledAgentLeavesPresence;

// True while the master's block exists on the machine.
bool masterBlockExists();

// Asks a started tool to end as its service manager would: SIGTERM on
// POSIX. The Windows tools end on console events, which a child started
// without a console never gets: there it is terminated.
void askToStop(testhost::ChildProcess& child);
// The exit status askToStop() leads to when the tool ends as it should.
extern const int kAskedToStopStatus;

// Held while a master of this test lives. Inside a ctest run the resource
// lock of ORTOLAN_MASTER_BLOCK_TESTS (tests/CMakeLists.txt) leaves it free;
// it keeps separate runs on one machine apart.
class MasterLock {
 public:
  // Waits up to 150 s for the lock.
  MasterLock();
  ~MasterLock();
  MasterLock(const MasterLock&) = delete;
  MasterLock& operator=(const MasterLock&) = delete;
  bool held() const { return mHeld; }

 private:
  std::intptr_t mHandle = -1;  // the system's lock object; constant after construction
  bool mHeld = false;          // constant after construction
};

}  // namespace tooltest
