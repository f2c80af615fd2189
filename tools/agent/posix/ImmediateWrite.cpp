#include "ImmediateWrite.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <vector>

namespace tools {
namespace agent {

int64_t writeImmediately(int fd, const WritePiece* pieces, size_t count) {
  // At most IOV_MAX pieces go in one call; the caller queues the rest.
  constexpr size_t kMaxPieces = 1024;
  iovec fixed[16];
  std::vector<iovec> more;
  if (count > kMaxPieces) count = kMaxPieces;
  iovec* vector = fixed;
  if (count > sizeof fixed / sizeof fixed[0]) {
    more.resize(count);
    vector = more.data();
  }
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
