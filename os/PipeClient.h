#pragma once
// The client end of a local agent's pipe: a Unix-domain stream socket found
// by its path, or on Windows a named pipe (\\.\Pipe\<name>) read through
// overlapped reads.
//
// close() may run on one thread while another is blocked in read(): it shuts
// the socket down (on Windows: signals the readers' cancel event, on which
// each cancels its own read), which makes that read return at once, and the
// descriptor itself is released only when the last read in progress has
// left, so its number cannot be reused under a reader's feet.
//
// Error values are the system's own: errno values on POSIX systems, on
// Windows the codes of GetLastError() unchanged, so that the records an
// operator reads carry the numbers the system documents.
//
// Thread-safe: every field is guarded by mMutex; the blocking read itself
// runs without it.

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/common/Mutex.h"

namespace os {

enum class PipeConnectResult {
  kConnected,
  // No socket file, nobody listening, or every instance busy until the time
  // ran out.
  kWaitFailed,
  // Any other failure, among them a client that still holds a descriptor
  // (EISCONN; on Windows ERROR_PIPE_CONNECTED).
  kOpenFailed,
  // The listener's account is not trusted, or could not be told: EACCES
  // (ERROR_ACCESS_DENIED), or the system's error of asking. POSIX: the
  // peer's user. Windows: the owner of the pipe object, read through the
  // handle just opened, so that no process of another account is opened.
  kRefused,
};

class PipeClient {
 public:
  PipeClient();
  // Closes the descriptor; no read may be in progress.
  ~PipeClient();

  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;

  // Connects to the socket at path, waiting at most timeoutMs for the
  // listener to take the connection. Anything but kConnected stores the
  // error value in *error.
  PipeConnectResult connect(const std::string& path, uint32_t timeoutMs, int32_t* error);

  // The account that the last kRefused named: "uid N" (POSIX) or the SID
  // text (Windows); "?" when it could not be read.
  std::string refusedAccount() const;

  // Blocks until at least one byte has arrived and returns how many (at most
  // size; on Windows part of a message that is larger), or -1 with *error:
  // EPIPE (ERROR_BROKEN_PIPE) when the peer closed its end, ECANCELED
  // (ERROR_OPERATION_ABORTED) when close() cut the read short or had already
  // run, EBADF (ERROR_INVALID_HANDLE) when never connected, else the read's
  // error.
  int32_t read(void* buffer, uint32_t size, int32_t* error);

  // Shuts the socket down and releases it. No effect when not connected.
  void close();

  bool isOpen() const;

 private:
  mutable Mutex<std::mutex> mMutex;
#if defined(_WIN32)
  void* mFd GUARDED_BY(mMutex);           // the pipe's HANDLE, null when none is held
  void* mCancelEvent GUARDED_BY(mMutex);  // set by close(), held as long as mFd
#else
  int mFd GUARDED_BY(mMutex);  // -1 when none is held
#endif
  bool mShutDown GUARDED_BY(mMutex);  // close() ran on mFd, which waits for its readers
  bool mEverOpen GUARDED_BY(mMutex);
  int32_t mReaders GUARDED_BY(mMutex);  // reads in progress on mFd
  std::string mRefusedAccount GUARDED_BY(mMutex);
};

// Where agents put their sockets: $ORTOLAN_PIPE_DIR, /tmp when unset or
// empty. On Windows the pipe namespace "\\.\Pipe".
std::string pipeDirectory();

}  // namespace os
