/*
 * Supplies the POSIX side of what the tool tests ask of the system: program file names, a PATH
 * lookup, probes for presence objects and the master block, SIGTERM as the way to stop a child,
 * and time limits. MasterLock is the one piece with state, an exclusive flock held from its
 * constructor to its destructor.
 */
#include "support/ToolSystem.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

namespace tooltest {

using namespace std::chrono_literals;

namespace {
// The same path as kMasterTestLockFile in TestMaster.h, so a MasterLock and a TestMaster shut each
// other out; change both together.
const char kMasterLockFile[] = "/tmp/ortolan-master-test.lock";
const char kMasterBlockFile[] = "/dev/shm/masterCommInfoForAgentFileMapping";
}  // namespace

const std::chrono::seconds kStartWait = 30s;
const std::chrono::seconds kExitWait = 60s;
const unsigned kFrameShareDivisor = 2;
const bool kKilledAgentLeavesPresence = true;
const int kAskedToStopStatus = 0;

std::string programFile(const std::string& dir, const std::string& name) { return dir + "/" + name; }

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty entries are skipped: "/bin::/usr/bin" tries just the two named directories.
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::map<std::string, std::string> pipeDirectoryEnvironment(const std::string& dir) {
  return {{"ORTOLAN_PIPE_DIR", dir}};
}

bool presenceObjectExists(const std::string& dir, const std::string& displayName) {
  return ::access((dir + "/" + displayName + "Condition").c_str(), F_OK) == 0;
}

bool masterBlockExists() { return ::access(kMasterBlockFile, F_OK) == 0; }

void askToStop(testhost::ChildProcess& child) { child.signal(SIGTERM); }

MasterLock::MasterLock() {
  const int fd = ::open(kMasterLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  mHandle = fd;
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  while (fd >= 0 && !mHeld && std::chrono::steady_clock::now() < deadline) {
    // LOCK_NB with a short sleep keeps the wait bounded: after 150 s the constructor returns with
    // mHeld still false.
    mHeld = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (!mHeld) std::this_thread::sleep_for(10ms);
  }
}

MasterLock::~MasterLock() {
  if (mHandle >= 0) ::close(static_cast<int>(mHandle));
}

}  // namespace tooltest
