#include "os/posix/NamedSharedBlock.h"

#include "os/posix/UniqueFd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace os {
namespace {

constexpr off_t kGuardByte = 0;
constexpr off_t kUsersByte = 1;
// A name removed and re-created under our feet again and again means
// something else is tampering with it; give up rather than spin.
constexpr int kMaxOpenAttempts = 64;
constexpr mode_t kEveryAccount = 0666;

// Sets (F_RDLCK, F_WRLCK) or drops (F_UNLCK) this descriptor's lock on one
// byte without waiting. A lock of the same descriptor on that byte is
// converted in place.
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

// Takes the guard exclusively, trying for at most `milliseconds`. The system
// has no timed wait for these locks, and any account may hold the guard, so
// a blocking wait could last for ever: poll, backing off to 10 ms.
bool takeGuard(int fd, uint32_t milliseconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  std::chrono::microseconds pause(100);
  for (;;) {
    if (setByteLock(fd, kGuardByte, F_WRLCK)) return true;
    if (!heldByOthers(errno) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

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

// Runs with the guard held. Leaves the users byte locked shared and the block
// mapped at *memory on success.
int32_t attachGuarded(int fd, const std::string& name, uint32_t size,
                      const NamedSharedBlock::Initializer& init, void** memory) {
  if (setByteLock(fd, kUsersByte, F_WRLCK)) {
    // Nobody is attached: the block is new or its attachers all died.
    void* mem = MAP_FAILED;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (ok) {
      mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ok = mem != MAP_FAILED;
    }
    if (ok) {
      std::memset(mem, 0, size);
      ok = (!init || init(mem)) && setByteLock(fd, kUsersByte, F_RDLCK);
    }
    if (!ok) {
      if (mem != MAP_FAILED) ::munmap(mem, size);
      // Nobody uses it and nobody else may until the guard is released: do
      // not leave an unusable name behind.
      ::shm_unlink(name.c_str());
      return -1;
    }
    *memory = mem;
    return 0;
  }
  if (!heldByOthers(errno)) return -1;
  // Only shared locks exist on the users byte while the guard is ours.
  if (!setByteLock(fd, kUsersByte, F_RDLCK)) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(size)) return -1;
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) return -1;
  *memory = mem;
  return 1;
}

}  // namespace

NamedSharedBlock::NamedSharedBlock() : mFd(-1), mMemory(nullptr), mSize(0), mAttachedPid(-1) {}

NamedSharedBlock::~NamedSharedBlock() { close(); }

int32_t NamedSharedBlock::open(const std::string& name, uint32_t size, const Initializer& init) {
  if (mMemory != nullptr || size == 0 || !validName(name)) return -1;
  for (int attempt = 0; attempt < kMaxOpenAttempts; ++attempt) {
    UniqueFd fd(::shm_open(name.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, kEveryAccount));
    if (fd.get() < 0) return -1;
    // The umask narrows the mode of a new object. An object of another
    // account cannot be changed here; it keeps the mode its creator gave it.
    (void)::fchmod(fd.get(), kEveryAccount);
    // Closing the descriptor, on every early return, drops its locks.
    if (!takeGuard(fd.get(), kGuardWaitMs)) return -1;
    const int same = namesObjectOf(name, fd.get());
    if (same < 0) return -1;
    if (same == 0) continue;  // a last detacher removed it meanwhile
    void* memory = nullptr;
    const int32_t result = attachGuarded(fd.get(), name, size, init, &memory);
    if (result < 0) return -1;
    setByteLock(fd.get(), kGuardByte, F_UNLCK);
    mFd = fd.release();
    mMemory = memory;
    mSize = size;
    mName = name;
    mAttachedPid = static_cast<int32_t>(::getpid());
    return result;
  }
  return -1;
}

void NamedSharedBlock::close() {
  if (mMemory == nullptr) return;
  // The locks of a forked copy are its parent's: leave them alone. A guard
  // not had in time leaves the name to the next attacher, which finds nobody
  // attached and starts the block afresh.
  if (mAttachedPid == static_cast<int32_t>(::getpid()) && takeGuard(mFd, kGuardWaitMs) &&
      setByteLock(mFd, kUsersByte, F_WRLCK) && namesObjectOf(mName, mFd) == 1) {
    // The last attacher on the machine.
    ::shm_unlink(mName.c_str());
  }
  ::munmap(mMemory, mSize);
  ::close(mFd);
  mFd = -1;
  mMemory = nullptr;
  mSize = 0;
  mName.clear();
  mAttachedPid = -1;
}

}  // namespace os
