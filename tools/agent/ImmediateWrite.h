#pragma once
// A write to a client's connection that never waits, for the flow's
// publisher. POSIX sessions hand the flow their non-blocking sockets; on
// Windows a session writes its named pipe itself, overlapped, and hands the
// flow no descriptor.

#include <cstddef>
#include <cstdint>

namespace tools {
namespace agent {

struct WritePiece {
  const uint8_t* data;
  size_t size;
};

// The most pieces one write takes; the flow holds no more for a connection.
inline constexpr size_t kMaxWritePieces = 64;

// The bytes of the pieces, one after the other, that the connection fd took
// at once in one write (0 when it would have had to wait), or -1 when the
// connection is broken. Pieces past kMaxWritePieces are not written.
int64_t writeImmediately(int fd, const WritePiece* pieces, size_t count);

}  // namespace agent
}  // namespace tools
