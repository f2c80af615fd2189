#include "os/posix/NamedSharedBlock.h"

#include "os/posix/UniqueFd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace os {
namespace {

constexpr off_t kGuardByte = 0;
constexpr off_t kUsersByte = 1;
constexpr off_t kLockByte = 2;
// A name removed and re-created under our feet again and again means
// something else is tampering with it; give up rather than spin.
constexpr int kMaxBlockOpenAttempts = 64;
constexpr mode_t kEveryAccount = 0666;

// Sets (F_RDLCK, F_WRLCK) or drops (F_UNLCK) this descriptor's lock on one
// byte without waiting. A lock of the same descriptor on that byte is
// converted in place. The byte need not exist: locks reach past the end.
bool setByteLock(int fd, off_t byte, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool heldByOthers(int err) { return err == EAGAIN || err == EACCES; }

// 0 once this descriptor holds `byte` exclusively, -1 when `milliseconds`
// passed first (kInfinite: never), -2 when the system fails. The system has
// no timed wait for these locks, and any account may hold them, so a
// blocking wait could last for ever: poll, backing off to 10 ms.
int32_t takeByte(int fd, off_t byte, uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  std::chrono::microseconds pause(100);
  for (;;) {
    if (setByteLock(fd, byte, F_WRLCK)) return 0;
    if (!heldByOthers(errno)) return -2;
    if (milliseconds != NamedSharedBlock::kInfinite && Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

bool takeGuard(int fd) { return takeByte(fd, kGuardByte, NamedSharedBlock::kGuardWaitMs) == 0; }

// 1 when `name` still designates the object open on `fd`, 0 when it was
// removed or now designates another object, -1 when that cannot be told.
int namesObjectOf(const std::string& name, int fd) {
  struct stat mine {};
  if (::fstat(fd, &mine) != 0) return -1;
  UniqueFd current(::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (current.get() < 0) return errno == ENOENT ? 0 : -1;
  struct stat theirs {};
  if (::fstat(current.get(), &theirs) != 0) return -1;
  return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino ? 1 : 0;
}

bool validName(const std::string& name) {
  return name.size() >= 2 && name[0] == '/' && name.find('/', 1) == std::string::npos;
}

bool writeAll(int fd, const void* in, size_t size, off_t offset) {
  const auto* from = static_cast<const unsigned char*>(in);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, from + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Runs with the guard held. Leaves the users byte locked shared on success.
int32_t attachGuarded(int fd, const std::string& name, uint32_t size, const NamedSharedBlock::Initializer& init) {
  if (setByteLock(fd, kUsersByte, F_WRLCK)) {
    // Nobody is attached: the block is new or its attachers all died.
    std::vector<unsigned char> content(size, 0);
    const bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                    (!init || init(size == 0 ? nullptr : content.data())) &&
                    writeAll(fd, content.data(), content.size(), 0) && setByteLock(fd, kUsersByte, F_RDLCK);
    if (!ok) {
      // Nobody uses it and nobody else may until the guard is released: do
      // not leave an unusable name behind.
      ::shm_unlink(name.c_str());
      return -1;
    }
    return 0;
  }
  if (!heldByOthers(errno)) return -1;
  // Only shared locks exist on the users byte while the guard is ours.
  return setByteLock(fd, kUsersByte, F_RDLCK) ? 1 : -1;
}

}  // namespace

NamedSharedBlock::NamedSharedBlock() : mFd(-1), mSize(0), mAttachedPid(-1), mLocked(false) {}

NamedSharedBlock::~NamedSharedBlock() { close(); }

int32_t NamedSharedBlock::open(const std::string& name, uint32_t size, const Initializer& init) {
  if (mFd >= 0 || size > kMaxSize || !validName(name)) return -1;
  for (int attempt = 0; attempt < kMaxBlockOpenAttempts; ++attempt) {
    UniqueFd fd(::shm_open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, kEveryAccount));
    if (fd.get() < 0) return -1;
    // The umask narrows the mode of a new object. An object of another
    // account cannot be changed here; it keeps the mode its creator gave it.
    (void)::fchmod(fd.get(), kEveryAccount);
    // Closing the descriptor, on every early return, drops its locks.
    if (!takeGuard(fd.get())) return -1;
    const int same = namesObjectOf(name, fd.get());
    if (same < 0) return -1;
    if (same == 0) continue;  // a last detacher removed it meanwhile
    const int32_t result = attachGuarded(fd.get(), name, size, init);
    if (result < 0) return -1;
    setByteLock(fd.get(), kGuardByte, F_UNLCK);
    mFd = fd.release();
    mSize = size;
    mName = name;
    mAttachedPid = static_cast<int32_t>(::getpid());
    mLocked = false;
    return result;
  }
  return -1;
}

void NamedSharedBlock::close() {
  if (mFd < 0) return;
  // The locks of a forked copy are its parent's: leave them alone. A guard
  // not had in time leaves the name to the next attacher, which finds nobody
  // attached and starts the block afresh.
  if (mAttachedPid == static_cast<int32_t>(::getpid()) && takeGuard(mFd) &&
      setByteLock(mFd, kUsersByte, F_WRLCK) && namesObjectOf(mName, mFd) == 1) {
    // The last attacher on the machine.
    ::shm_unlink(mName.c_str());
  }
  ::close(mFd);
  mFd = -1;
  mSize = 0;
  mName.clear();
  mAttachedPid = -1;
  mLocked = false;
}

bool NamedSharedBlock::read(void* out, uint32_t size, uint32_t offset) const {
  if (mFd < 0) return false;
  auto* to = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(mFd, to + done, size - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool NamedSharedBlock::write(const void* in, uint32_t size, uint32_t offset) {
  return mFd >= 0 && writeAll(mFd, in, size, static_cast<off_t>(offset));
}

bool NamedSharedBlock::attachForkedCopy() {
  // A new description of the same object, whatever its name designates by
  // now: the inherited one, and its locks, stay the parent's.
  const std::string path = "/proc/self/fd/" + std::to_string(mFd);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (fd.get() < 0 || !setByteLock(fd.get(), kUsersByte, F_RDLCK)) return false;
  ::close(mFd);
  mFd = fd.release();
  mAttachedPid = static_cast<int32_t>(::getpid());
  mLocked = false;
  return true;
}

int32_t NamedSharedBlock::lock(uint32_t milliseconds) {
  if (mFd < 0) return -2;
  if (mAttachedPid != static_cast<int32_t>(::getpid()) && !attachForkedCopy()) return -2;
  if (mLocked) return 0;
  const int32_t result = takeByte(mFd, kLockByte, milliseconds);
  mLocked = result == 0;
  return result;
}

void NamedSharedBlock::unlock() {
  if (!mLocked) return;
  // A forked copy shares its parent's lock: only the parent releases it.
  if (mAttachedPid == static_cast<int32_t>(::getpid())) setByteLock(mFd, kLockByte, F_UNLCK);
  mLocked = false;
}

}  // namespace os
