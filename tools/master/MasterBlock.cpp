/*
 * Publishes a master's address in a named shared memory block where agents look for it, and takes
 * it away again. A named mutex guards each change of the block, while a file lock on the block,
 * held as long as mFd is open, marks a living master. A block whose lock is free was left by a
 * dead master and is taken over.
 */
#include "master/MasterBlock.h"

#include "os/UniqueFd.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "os/ProcessMutex.h"

namespace tools {
namespace {

using os::UniqueFd;

const char kBlockName[] = "/masterCommInfoForAgentFileMapping";
const char kMutexName[] = "/masterCommInfoForAgentMutex";

// The plug-in holds the mutex only for a short read; longer means trouble.
constexpr uint32_t kLockWaitMs = 5000;

// Holds the mutex for a scope. The lock can time out, so callers ask held(); only a lock that was
// taken is given back.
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

int openBlock(int flags) {
  int fd;
  do {
    fd = ::shm_open(kBlockName, flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Compares device and inode, because the name may by now lead to a newer block than the open
// descriptor.
bool sameObject(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool writeBlock(int fd, const std::string& ip, uint16_t port) {
  if (::ftruncate(fd, MasterBlock::kSize) != 0) return false;
  void* view = ::mmap(nullptr, MasterBlock::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) return false;
  uint8_t bytes[MasterBlock::kSize] = {};
  // At most 15 characters, so byte 15 stays zero and ends the text.
  std::memcpy(bytes, ip.data(), ip.size() < 15 ? ip.size() : 15);
  // Low byte first: port 8080, 0x1F90, is stored as 0x90, 0x1F.
  bytes[16] = static_cast<uint8_t>(port & 0xFFu);
  bytes[17] = static_cast<uint8_t>(port >> 8);
  std::memcpy(view, bytes, sizeof bytes);
  ::munmap(view, MasterBlock::kSize);
  return true;
}

std::string describeErrno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

MasterBlock::MasterBlock() : mFd(-1) {}

MasterBlock::~MasterBlock() { withdraw(); }

MasterBlock::Result MasterBlock::publish(const std::string& ip, uint16_t port, std::string* error) {
  if (mFd >= 0) {
    *error = "the block is published already";
    return Result::kFailed;
  }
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
  // Under the mutex nobody else makes the block, so one that exists now
  // belongs to a master, living or dead.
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
    // Read at once, since the calls that follow may change errno.
    const bool busy = errno == EWOULDBLOCK;
    *error = busy ? std::string("another master runs (it holds ") + kBlockName + ")"
                  : describeErrno("cannot lock the block");
    // Only a block made by this call is removed; an existing one may belong to the master that
    // holds the lock.
    if (created) ::shm_unlink(kBlockName);
    return busy ? Result::kBusy : Result::kFailed;
  }
  struct stat st {};
  // A block left by another account is taken over only by root.
  if (!created && (::fstat(fd.get(), &st) != 0 || (st.st_uid != ::geteuid() && ::geteuid() != 0))) {
    *error = std::string("a block left by another account is in the way: ") + kBlockName;
    return Result::kFailed;
  }
  // The umask narrowed the creation mode.
  if (::fchmod(fd.get(), 0666) != 0 || !writeBlock(fd.get(), ip, port)) {
    *error = describeErrno("cannot write the block");
    if (created) ::shm_unlink(kBlockName);
    return Result::kFailed;
  }
  // Keeps the descriptor open past this call, and the file lock with it; if the process dies, the
  // system drops both.
  mFd = fd.release();
  // hold still refers to this mutex, which lives on in mMutex until hold has unlocked it.
  mMutex = std::move(mutex);
  return created ? Result::kCreated : Result::kTakenOver;
}

void MasterBlock::withdraw() {
  if (mFd < 0) {
    mMutex.reset();
    return;
  }
  {
    // Removed even when the lock times out: a master that goes must not
    // leave an address nobody answers at.
    MutexHold hold(*mMutex);
    UniqueFd current(openBlock(O_RDONLY));
    if (current.get() >= 0 && sameObject(current.get(), mFd)) ::shm_unlink(kBlockName);
  }
  ::close(mFd);
  mFd = -1;
  // Only after the scope above, where hold unlocks through this object.
  mMutex.reset();
}

}  // namespace tools
