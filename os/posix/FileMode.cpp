/*
 * Repeats fchmod while a signal interrupts it; any other error returns false at once.
 */
#include "os/posix/FileMode.h"

#include <sys/stat.h>

#include <cerrno>

namespace os {

bool setFileMode(int fd, uint32_t mode) {
  int rc;
  do {
    rc = ::fchmod(fd, static_cast<mode_t>(mode));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace os
