#include "ImmediateWrite.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace tools {
namespace agent {

int64_t writeImmediately(int fd, const WritePiece* pieces, size_t count) {
  // Well under IOV_MAX; a shorter count written tells the caller to queue
  // the rest.
  static_assert(kMaxWritePieces <= 1024, "one sendmsg takes at most IOV_MAX pieces");
  iovec vector[kMaxWritePieces];
  if (count > kMaxWritePieces) count = kMaxWritePieces;
  for (size_t i = 0; i < count; ++i) {
    vector[i].iov_base = const_cast<uint8_t*>(pieces[i].data);
    vector[i].iov_len = pieces[i].size;
  }
  msghdr message{};
  message.msg_iov = vector;
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return n;
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

}  // namespace agent
}  // namespace tools
