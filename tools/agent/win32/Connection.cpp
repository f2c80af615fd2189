#include "Connection.h"

#include <limits>

#include "Clock.h"

namespace tools {
namespace agent {

Connection::Connection(UniqueHandle pipe)
    : mPipe(std::move(pipe)), mWritten(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

IoResult Connection::sendAll(const uint8_t* data, size_t size, const StopEvent& stop) {
  if (stop.isSet()) return IoResult::kStopped;
  if (!mPipe.valid() || !mWritten.valid() || size > std::numeric_limits<DWORD>::max()) return IoResult::kPeerGone;
  // An empty message would read as nothing at all on the other side.
  if (size == 0) return IoResult::kDone;
  OVERLAPPED write{};
  write.hEvent = mWritten.get();
  ::ResetEvent(mWritten.get());
  DWORD written = 0;
  if (!::WriteFile(mPipe.get(), data, static_cast<DWORD>(size), nullptr, &write)) {
    if (::GetLastError() != ERROR_IO_PENDING) return IoResult::kPeerGone;
    // The client is behind: wait for it without holding anyone else up.
    const HANDLE waits[2] = {mWritten.get(), stop.waitable()};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
      // The write must be over before its OVERLAPPED goes.
      ::CancelIoEx(mPipe.get(), &write);
      ::GetOverlappedResult(mPipe.get(), &write, &written, TRUE);
      return IoResult::kStopped;
    }
  }
  if (!::GetOverlappedResult(mPipe.get(), &write, &written, TRUE) || written != size) return IoResult::kPeerGone;
  return IoResult::kDone;
}

IoResult Connection::waitUntil(int64_t deadlineNs, const StopEvent& stop) {
  for (;;) {
    if (stop.isSet()) return IoResult::kStopped;
    const int64_t left = deadlineNs - monotonicNs();
    if (left <= 0) return IoResult::kDone;
    // Rounded up: a wait that ends early only costs one more round.
    const int64_t ms = (left + 999999) / 1000000;
    const DWORD waited = ::WaitForSingleObject(stop.waitable(), static_cast<DWORD>(ms < 1000 ? ms : 1000));
    if (waited == WAIT_OBJECT_0) return IoResult::kStopped;
    if (waited != WAIT_TIMEOUT) return IoResult::kPeerGone;
  }
}

}  // namespace agent
}  // namespace tools
