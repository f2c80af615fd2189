#include "UdpBuffer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tools {
namespace agent {

bool udpReceiveBufferGranted(int bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int granted = 0;
  socklen_t length = sizeof granted;
  // Linux caps the request at net.core.rmem_max and reports twice what it
  // kept (its bookkeeping's share); others report what they kept.
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0 && granted >= bytes;
  ::close(fd);
  return ok;
}

}  // namespace agent
}  // namespace tools
