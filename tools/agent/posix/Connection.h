#pragma once
// One client's connection to a program's pipe, written without ever blocking
// past the stop event or the client's going away.

#include <cstddef>
#include <cstdint>

#include "IoResult.h"
#include "Fd.h"
#include "StopEvent.h"

namespace tools {
namespace agent {

// Used by one thread (the client's session). mFd is constant after
// construction until close().
class Connection {
 public:
  // Takes a non-blocking stream socket.
  explicit Connection(UniqueFd fd);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes all size bytes, waiting for room in the socket as long as needed.
  IoResult sendAll(const uint8_t* data, size_t size, const StopEvent& stop);
  // Waits until the CLOCK_MONOTONIC time deadlineNs; returns early when the
  // client goes or stop is set. Bytes the client writes are read and
  // dropped.
  IoResult waitUntil(int64_t deadlineNs, const StopEvent& stop);
  void close() { mFd.reset(); }
  // For a writer that shares the socket under its own lock (LiveFlow).
  int fd() const { return mFd.get(); }

 private:
  // After poll said the socket is readable: kPeerGone at end of stream or on
  // an error, else kDone with whatever was there dropped.
  IoResult drain();

  UniqueFd mFd;
};

}  // namespace agent
}  // namespace tools
