#include "master/MasterBlock.h"

#include "agent/MasterProtocol.h"

#include "os/posix/UniqueFd.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "os/NamedRobustMutex.h"
#include "os/posix/TrustedUsers.h"

namespace tools {
namespace {

using os::UniqueFd;

constexpr const char* kBlockName = Pelvane::Ortolan::kMasterBlockPosixName;
constexpr const char* kMutexName = Pelvane::Ortolan::kMasterMutexPosixName;

// The plug-in holds the mutex only for a short read; longer means trouble.
constexpr uint32_t kLockWaitMs = 5000;
// Only this master writes its block; the plug-ins of every account read it.
constexpr mode_t kBlockMode = 0644;

class MutexHold {
 public:
  explicit MutexHold(os::NamedRobustMutex& mutex) : mMutex(mutex), mHeld(mutex.lock(kLockWaitMs) == 0) {}
  ~MutexHold() {
    if (mHeld) mMutex.unlock();
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  bool held() const { return mHeld; }

 private:
  os::NamedRobustMutex& mMutex;
  bool mHeld;
};

int openObject(const char* name, int flags) {
  int fd;
  do {
    fd = ::shm_open(name, flags | O_CLOEXEC, kBlockMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int openBlock(int flags) { return openObject(kBlockName, flags); }

// "uid 1001 (alice)", or just the number when the account has no name.
std::string describeAccount(uid_t uid) {
  std::string text = "uid " + std::to_string(uid);
  char buffer[1024];
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    text += std::string(" (") + found->pw_name + ")";
  }
  return text;
}

// An object under `name` that an account this master does not believe
// made may say anything, or hold up everyone: root removes it, so that it is
// made anew; any other master refuses. True when nothing is in the way.
bool clearForeignObject(const char* name, bool (*believed)(uid_t), std::string* error) {
  UniqueFd fd(openObject(name, O_RDONLY));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || believed(st.st_uid)) return true;
  if (::geteuid() == 0) {
    ::shm_unlink(name);
    return true;
  }
  *error = std::string(name) + " belongs to another account, " + describeAccount(st.st_uid) +
           ": remove it as that account or root, or run the master as root";
  return false;
}

bool ownAccount(uid_t uid) { return uid == ::geteuid(); }
// The mutex is also made by the plug-ins, under the accounts they trust.
bool trustedAccount(uid_t uid) { return os::isTrustedUid(static_cast<uint32_t>(uid)); }

bool sameObject(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Written, not mapped, like every machine-wide object here: nothing of
// ours faults when someone shrinks one.
bool writeBlock(int fd, const std::string& ip, uint16_t port) {
  if (::ftruncate(fd, MasterBlock::kSize) != 0) return false;
  uint8_t bytes[MasterBlock::kSize];
  MasterBlock::encode(ip, port, bytes);
  size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n = ::pwrite(fd, bytes + done, sizeof bytes - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string describeErrno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// The mutex and the block's descriptor, flock held; the descriptor is -1
// when nothing is published.
struct MasterBlock::State {
  std::unique_ptr<os::NamedRobustMutex> mutex;  // null until publish(); then owned
  int fd = -1;
};

MasterBlock::MasterBlock() : mState(std::make_unique<State>()) {}

MasterBlock::~MasterBlock() { withdraw(); }

const char* MasterBlock::blockName() { return kBlockName; }

const char* MasterBlock::mutexName() { return kMutexName; }

MasterBlock::Result MasterBlock::publish(const std::string& ip, uint16_t port, std::string* error) {
  if (mState->fd >= 0) {
    *error = "the block is published already";
    return Result::kFailed;
  }
  if (!clearForeignObject(kMutexName, &trustedAccount, error)) return Result::kFailed;
  auto mutex = std::make_unique<os::NamedRobustMutex>();
  if (mutex->create(kMutexName) < 0) {
    *error = std::string("cannot create the mutex ") + kMutexName;
    return Result::kFailed;
  }
  MutexHold hold(*mutex);
  if (!hold.held()) {
    *error = std::string("cannot lock the mutex ") + kMutexName;
    return Result::kFailed;
  }
  // A block of another account is never taken over, even when its maker
  // still holds it open: the plug-ins would ignore it, so nobody would hear.
  if (!clearForeignObject(kBlockName, &ownAccount, error)) return Result::kFailed;
  // Under the mutex no master makes the block, so one that exists now
  // belongs to a master of this account, living or dead.
  bool created = true;
  int raw = openBlock(O_RDWR | O_CREAT | O_EXCL);
  if (raw < 0) {
    if (errno != EEXIST) {
      *error = describeErrno("cannot create the block");
      return Result::kFailed;
    }
    created = false;
    raw = openBlock(O_RDWR);
    if (raw < 0) {
      *error = describeErrno("cannot open the existing block");
      return Result::kFailed;
    }
  }
  UniqueFd fd(raw);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    *error = busy ? std::string("another master runs (it holds ") + kBlockName + ")"
                  : describeErrno("cannot lock the block");
    if (created) ::shm_unlink(kBlockName);
    return busy ? Result::kBusy : Result::kFailed;
  }
  struct stat st {};
  if (!created && (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid())) {
    *error = std::string("a block of another account is in the way: ") + kBlockName;
    return Result::kFailed;
  }
  // The umask may have narrowed the creation mode, and a block taken over
  // may have been left with a wider one.
  if (::fchmod(fd.get(), kBlockMode) != 0 || !writeBlock(fd.get(), ip, port)) {
    *error = describeErrno("cannot write the block");
    if (created) ::shm_unlink(kBlockName);
    return Result::kFailed;
  }
  mState->fd = fd.release();
  mState->mutex = std::move(mutex);
  return created ? Result::kCreated : Result::kTakenOver;
}

void MasterBlock::withdraw() {
  if (mState->fd < 0) {
    mState->mutex.reset();
    return;
  }
  {
    // Removed even when the lock times out: a master that goes must not
    // leave an address nobody answers at.
    MutexHold hold(*mState->mutex);
    UniqueFd current(openBlock(O_RDONLY));
    if (current.get() >= 0 && sameObject(current.get(), mState->fd)) ::shm_unlink(kBlockName);
  }
  ::close(mState->fd);
  mState->fd = -1;
  mState->mutex.reset();
}

}  // namespace tools
