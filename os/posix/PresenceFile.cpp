#include "os/PresenceFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "os/posix/TrustedUsers.h"
#include "os/posix/UniqueFd.h"

namespace os {
namespace {

// Who may write the file may hold the lock; that has to be its owner alone.
bool trustedRegularFile(const struct stat& info) {
  return S_ISREG(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         isTrustedUid(static_cast<uint32_t>(info.st_uid));
}

}  // namespace

bool presenceHeld(const std::string& path) {
  // Looked at before opening, so that no device or FIFO is ever opened.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !trustedRegularFile(named)) return false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  const UniqueFd file(fd);
  if (!file.valid()) return false;
  // The path may have been replaced since the lstat.
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !trustedRegularFile(opened)) return false;
  // A read lock would conflict only with a write lock.
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;
  probe.l_pid = 0;
  if (::fcntl(file.get(), F_OFD_GETLK, &probe) != 0) return false;
  return probe.l_type == F_WRLCK;
}

}  // namespace os
