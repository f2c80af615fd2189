#pragma once
// One client's connection to a program's pipe: the server end of one
// instance of a message-mode named pipe, written without ever blocking past
// the stop event or the client's going away.

#include <cstddef>
#include <cstdint>

#include "IoResult.h"
#include "Handle.h"
#include "StopEvent.h"

namespace tools {
namespace agent {

// Used by one thread (the client's session). mPipe and mWritten are
// constant after construction until close().
class Connection {
 public:
  // Takes a connected pipe instance opened for overlapped writes.
  explicit Connection(UniqueHandle pipe);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes the size bytes as one pipe message, waiting for the client to
  // read as long as needed. The client reads a byte stream, so how the
  // messages are cut does not matter to it.
  IoResult sendAll(const uint8_t* data, size_t size, const StopEvent& stop);
  // Waits until the monotonicNs() time deadlineNs; returns early when stop
  // is set. A client that goes meanwhile shows at the next write: the pipe
  // is outbound only and tells nothing while nobody writes.
  IoResult waitUntil(int64_t deadlineNs, const StopEvent& stop);
  // The client reads what is in the pipe still, then sees it broken.
  void close() { mPipe.reset(); }

 private:
  UniqueHandle mPipe;
  UniqueHandle mWritten;  // manual-reset event of the overlapped write
};

}  // namespace agent
}  // namespace tools
