#include "PresenceFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "PathError.h"
#include "os/posix/FileMode.h"

namespace tools {
namespace agent {
namespace {

constexpr mode_t kMode = 0644;
// Each round lost means another agent replaced the file under us.
constexpr int kAttempts = 8;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// False when another open file description holds a lock on fd's file.
bool lockWholeFile(int fd, int* error) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  lock.l_pid = 0;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  *error = rc == 0 ? 0 : errno;
  return rc == 0;
}

}  // namespace

std::unique_ptr<PresenceFile> PresenceFile::create(const std::string& path, std::string* error) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Without O_CLOEXEC a child would keep the lock after the agent died.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, kMode));
    if (!fd.valid()) {
      *error = errno == ELOOP ? "a symbolic link, left alone: " + path : describePathError("cannot open", path, errno);
      return nullptr;
    }
    struct stat locked {};
    if (::fstat(fd.get(), &locked) != 0) {
      *error = describePathError("cannot look at", path, errno);
      return nullptr;
    }
    if (!S_ISREG(locked.st_mode)) {
      *error = "not a regular file, left alone: " + path;
      return nullptr;
    }
    int failure = 0;
    if (!lockWholeFile(fd.get(), &failure)) {
      *error = failure == EAGAIN || failure == EACCES ? "another agent serves at " + path
                                                      : describePathError("cannot lock", path, failure);
      return nullptr;
    }
    // The agent before us may have removed the file between our open and
    // our lock, and another may have made a new one there since.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !sameFile(named, locked)) continue;
    if (locked.st_uid != ::geteuid()) {
      // Left by an agent of another account: ours replaces it, which is
      // safe while we hold its lock.
      if (::unlink(path.c_str()) != 0) {
        *error = describePathError("cannot replace the file of another account at", path, errno);
        return nullptr;
      }
      continue;
    }
    if (!os::setFileMode(fd.get(), kMode)) {
      *error = describePathError("cannot set the mode of", path, errno);
      return nullptr;
    }
    return std::unique_ptr<PresenceFile>(new PresenceFile(std::move(fd), path, locked.st_dev, locked.st_ino));
  }
  *error = "the file keeps being replaced: " + path;
  return nullptr;
}

PresenceFile::PresenceFile(UniqueFd fd, std::string path, dev_t device, ino_t inode)
    : mFd(std::move(fd)), mPath(std::move(path)), mDevice(device), mInode(inode) {}

PresenceFile::~PresenceFile() {
  // Only while the lock is held: every agent removes only a file it holds
  // locked, so the one found here cannot change before the unlink.
  struct stat now {};
  if (::lstat(mPath.c_str(), &now) == 0 && now.st_dev == mDevice && now.st_ino == mInode) {
    ::unlink(mPath.c_str());
  }
  // mFd closes after this body, which lets the lock go.
}

}  // namespace agent
}  // namespace tools
