/*
 * Supplies the Windows side of what the tool tests ask of the system: the .exe suffix, a program
 * search, probes for presence objects and the master block, and time limits. Stopping a child
 * means killing it here. MasterLock takes a named mutex in its constructor and gives it back in
 * its destructor.
 */
#include "support/ToolSystem.h"

#include <windows.h>

#include <cstdlib>
#include <sstream>

#include "agent/AgentNames.h"
#include "os/PresenceFile.h"

namespace tooltest {

using namespace std::chrono_literals;

namespace {
const char kMasterLockName[] = "Local\\ortolan-master-test";
const char kMasterBlockName[] = "Global\\masterCommInfoForAgentFileMapping";
}  // namespace

const std::chrono::seconds kStartWait = 60s;
const std::chrono::seconds kExitWait = 90s;
const unsigned kFrameShareDivisor = 4;
const bool kKilledAgentLeavesPresence = false;
// askToStop kills the child on this system, so tests must expect the status of a killed process,
// not 0.
const int kAskedToStopStatus = testhost::ChildProcess::kKilledStatus;

std::string programFile(const std::string& dir, const std::string& name) { return dir + "/" + name + ".exe"; }

bool onPath(const std::string& program) {
  char found[MAX_PATH + 1] = {};
  // On success n leaves out the final NUL; if the buffer is too small n is the size needed, hence
  // the upper bound in the return.
  const DWORD n = ::SearchPathA(nullptr, program.c_str(), ".exe", sizeof found, found, nullptr);
  return n > 0 && n <= MAX_PATH;
}

// The pipes live in \\.\Pipe and the presence events in the session's
// namespace; the programs' names, made of this process's id, keep tests
// apart there.
std::map<std::string, std::string> pipeDirectoryEnvironment(const std::string&) { return {}; }

bool presenceObjectExists(const std::string&, const std::string& displayName) {
  namespace names = Pelvane::Ortolan;
  return os::presenceHeld(names::AgentPresencePath("\\\\.\\Pipe", names::AgentEventName(displayName)));
}

bool masterBlockExists() {
  const HANDLE block = ::OpenFileMappingA(FILE_MAP_READ, FALSE, kMasterBlockName);
  // Access denied still proves that the block exists; this account just may not open it.
  if (block == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
  ::CloseHandle(block);
  return true;
}

void askToStop(testhost::ChildProcess& child) { child.kill(); }

MasterLock::MasterLock() {
  const HANDLE mutex = ::CreateMutexA(nullptr, FALSE, kMasterLockName);
  if (mutex == nullptr) return;
  mHandle = reinterpret_cast<std::intptr_t>(mutex);
  // An abandoned mutex is held all the same: its last holder died.
  const DWORD waited = ::WaitForSingleObject(mutex, 150 * 1000);
  mHeld = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

MasterLock::~MasterLock() {
  if (mHandle == -1) return;
  const HANDLE mutex = reinterpret_cast<HANDLE>(mHandle);
  // A wait that timed out gained no ownership to release. A mutex belongs to a thread, so the lock
  // must be destroyed on the thread that made it.
  if (mHeld) ::ReleaseMutex(mutex);
  ::CloseHandle(mutex);
}

}  // namespace tooltest
