#include "Listener.h"

#include "Error.h"

namespace tools {
namespace agent {
namespace {

// One message of the usual size fits; larger ones wait for the reader.
constexpr DWORD kOutBuffer = 65536;
// After a failure to make an instance or to connect that does not clear by
// itself, before the next try.
constexpr DWORD kRetryMs = 100;

UniqueHandle newInstance(const std::string& path, bool first) {
  // Local clients only, like a Unix-domain socket; the default security
  // lets every account read.
  const DWORD openMode = PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  return UniqueHandle(::CreateNamedPipeA(path.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES, kOutBuffer, 0,
                                         0, nullptr));
}

}  // namespace

std::unique_ptr<Listener> Listener::open(const std::string& path, std::string* error) {
  UniqueHandle first = newInstance(path, true);
  if (!first.valid()) {
    const DWORD code = ::GetLastError();
    *error = code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY ? "another agent listens at " + path
                                                                    : describeError("cannot listen at " + path, code);
    return nullptr;
  }
  UniqueHandle connected(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!connected.valid()) {
    *error = describeError("no event for the pipe " + path, ::GetLastError());
    return nullptr;
  }
  return std::unique_ptr<Listener>(new Listener(path, std::move(first), std::move(connected)));
}

Listener::Listener(std::string path, UniqueHandle first, UniqueHandle connected)
    : mPath(std::move(path)), mNext(std::move(first)), mConnected(std::move(connected)) {}

UniqueHandle Listener::accept(const StopEvent& stop) {
  while (!stop.isSet()) {
    if (!mNext.valid()) mNext = newInstance(mPath, false);
    bool connected = false;
    bool pause = true;
    if (mNext.valid()) {
      OVERLAPPED connect{};
      connect.hEvent = mConnected.get();
      ::ResetEvent(mConnected.get());
      if (::ConnectNamedPipe(mNext.get(), &connect)) {
        connected = true;
      } else {
        const DWORD code = ::GetLastError();
        if (code == ERROR_PIPE_CONNECTED) {
          // The client came between the instance's creation and now.
          connected = true;
        } else if (code == ERROR_IO_PENDING) {
          const HANDLE waits[2] = {mConnected.get(), stop.waitable()};
          const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
          DWORD ignored = 0;
          if (woke != WAIT_OBJECT_0) {
            // The connect must be over before its OVERLAPPED goes.
            ::CancelIoEx(mNext.get(), &connect);
            ::GetOverlappedResult(mNext.get(), &connect, &ignored, TRUE);
            break;
          }
          connected = ::GetOverlappedResult(mNext.get(), &connect, &ignored, FALSE) != 0;
          pause = false;
        } else if (code == ERROR_NO_DATA) {
          // A client that came and went already.
          pause = false;
        }
      }
    }
    if (connected) {
      UniqueHandle client = std::move(mNext);
      // Right away, so that the next client finds an instance waiting.
      mNext = newInstance(mPath, false);
      return client;
    }
    mNext.reset();
    if (pause && ::WaitForSingleObject(stop.waitable(), kRetryMs) == WAIT_OBJECT_0) break;
  }
  return UniqueHandle();
}

}  // namespace agent
}  // namespace tools
