#include "ImmediateWrite.h"

#include <sys/socket.h>

#include <cerrno>

namespace tools {
namespace agent {

int64_t writeImmediately(int fd, const uint8_t* data, size_t size) {
  ssize_t n;
  do {
    n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

}  // namespace agent
}  // namespace tools
