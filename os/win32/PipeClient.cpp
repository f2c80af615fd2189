#include "os/PipeClient.h"

#include <windows.h>

#include <cerrno>

#include "os/win32/TrustedSids.h"
#include "os/win32/UniqueHandle.h"

namespace os {

namespace {

using win32::UniqueHandle;

// The errno value of the same meaning; a code without one is passed on.
int32_t errnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_SEM_TIMEOUT:
    case ERROR_PIPE_BUSY:
      return ETIMEDOUT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_BROKEN_PIPE:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return static_cast<int32_t>(code);
  }
}

// Missing, or busy until the time ran out: worth waiting for again.
bool isWaitError(int32_t error) { return error == ENOENT || error == ETIMEDOUT; }

PipeConnectResult failed(DWORD code, int32_t* error) {
  *error = errnoOf(code);
  return isWaitError(*error) ? PipeConnectResult::kWaitFailed : PipeConnectResult::kOpenFailed;
}

// Opens the pipe at path, waiting for a free instance until timeoutMs have
// passed. Another client may take the instance a wait announced, so the wait
// is repeated within the same time.
PipeConnectResult openWithin(const std::string& path, uint32_t timeoutMs, UniqueHandle* pipe, int32_t* error) {
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    // 0 would mean the server's default time-out.
    const DWORD wait = now < deadline ? static_cast<DWORD>(deadline - now) : 1;
    if (!::WaitNamedPipeA(path.c_str(), wait)) {
      return failed(::GetLastError(), error);
    }
    // Read access is all a client needs, and works with an outbound-only
    // server. Identification level: the server cannot act as the host.
    pipe->reset(::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe->valid()) {
      return PipeConnectResult::kConnected;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_PIPE_BUSY || ::GetTickCount64() >= deadline) {
      return failed(code, error);
    }
  }
}

// The pipe's server runs as a trusted account.
bool serverTrusted(HANDLE pipe, int32_t* error) {
  ULONG serverPid = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &serverPid)) {
    *error = errnoOf(::GetLastError());
    return false;
  }
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, serverPid));
  win32::SidBytes user;
  if (!process.valid() || !win32::processUserSid(process.get(), &user)) {
    *error = errnoOf(::GetLastError());
    return false;
  }
  if (!win32::isTrustedSid(user.data())) {
    *error = EACCES;
    return false;
  }
  return true;
}

// One read of at least one byte into buffer. 0 and *got on success (also
// when a larger message stays partly unread), else the system's error.
DWORD readSome(HANDLE pipe, HANDLE cancel, void* buffer, uint32_t size, DWORD* got) {
  const UniqueHandle done(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!done.valid()) return ::GetLastError();
  // Each pass ends in a message of at least one byte, an error or the
  // cancel event; an empty message is not the end of the pipe.
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = done.get();
    ::ResetEvent(done.get());
    DWORD count = 0;
    BOOL ok = ::ReadFile(pipe, buffer, size, nullptr, &overlapped);
    DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
    if (code == ERROR_IO_PENDING) {
      HANDLE waits[2] = {done.get(), cancel};
      if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &overlapped);
      }
      // Waits for the read in every case: it writes into overlapped and
      // buffer until it has ended.
      ok = ::GetOverlappedResult(pipe, &overlapped, &count, TRUE);
      code = ok ? ERROR_SUCCESS : ::GetLastError();
    } else if (code == ERROR_SUCCESS || code == ERROR_MORE_DATA) {
      // Done at once; the count stands in the overlapped record.
      count = static_cast<DWORD>(overlapped.InternalHigh);
    }
    if (ok || code == ERROR_MORE_DATA) {
      if (count > 0) {
        *got = count;
        return ERROR_SUCCESS;
      }
      if (::WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0) return ERROR_OPERATION_ABORTED;
      continue;
    }
    return code;
  }
}

}  // namespace

PipeClient::PipeClient() : mFd(nullptr), mCancelEvent(nullptr), mShutDown(false), mEverOpen(false), mReaders(0) {}

PipeClient::~PipeClient() {
  if (mFd != nullptr) {
    ::CloseHandle(mFd);
    ::CloseHandle(mCancelEvent);
  }
}

PipeConnectResult PipeClient::connect(const std::string& path, uint32_t timeoutMs, int32_t* error) {
  int32_t ignored = 0;
  if (error == nullptr) error = &ignored;
  {
    std::lock_guard<std::mutex> hold(mMutex);
    if (mFd != nullptr) {
      *error = EISCONN;
      return PipeConnectResult::kOpenFailed;
    }
  }
  if (path.empty()) {
    *error = ENOENT;
    return PipeConnectResult::kWaitFailed;
  }
  UniqueHandle pipe;
  const PipeConnectResult result = openWithin(path, timeoutMs, &pipe, error);
  if (result != PipeConnectResult::kConnected) {
    return result;
  }
  if (!serverTrusted(pipe.get(), error)) {
    return PipeConnectResult::kOpenFailed;
  }
  UniqueHandle cancel(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!cancel.valid()) {
    *error = errnoOf(::GetLastError());
    return PipeConnectResult::kOpenFailed;
  }
  std::lock_guard<std::mutex> hold(mMutex);
  mFd = pipe.release();
  mCancelEvent = cancel.release();
  mShutDown = false;
  mEverOpen = true;
  return PipeConnectResult::kConnected;
}

int32_t PipeClient::read(void* buffer, uint32_t size, int32_t* error) {
  int32_t ignored = 0;
  if (error == nullptr) error = &ignored;
  HANDLE pipe = nullptr;
  HANDLE cancel = nullptr;
  {
    std::lock_guard<std::mutex> hold(mMutex);
    if (mFd == nullptr || mShutDown) {
      *error = mEverOpen ? ECANCELED : EBADF;
      return -1;
    }
    if (size == 0 || size > static_cast<uint32_t>(INT32_MAX)) {
      *error = EINVAL;
      return -1;
    }
    pipe = mFd;
    cancel = mCancelEvent;
    ++mReaders;
  }
  DWORD got = 0;
  const DWORD failure = readSome(pipe, cancel, buffer, size, &got);

  bool cancelled = false;
  {
    std::lock_guard<std::mutex> hold(mMutex);
    --mReaders;
    cancelled = mShutDown;
    if (mShutDown && mReaders == 0) {
      ::CloseHandle(mFd);
      ::CloseHandle(mCancelEvent);
      mFd = nullptr;
      mCancelEvent = nullptr;
    }
  }
  if (failure == ERROR_SUCCESS) {
    return static_cast<int32_t>(got);
  }
  *error = cancelled ? ECANCELED : errnoOf(failure);
  return -1;
}

void PipeClient::close() {
  std::lock_guard<std::mutex> hold(mMutex);
  if (mFd == nullptr || mShutDown) {
    return;
  }
  mShutDown = true;
  // Stays set: a reader that starts its read after this still sees it.
  ::SetEvent(mCancelEvent);
  if (mReaders == 0) {
    ::CloseHandle(mFd);
    ::CloseHandle(mCancelEvent);
    mFd = nullptr;
    mCancelEvent = nullptr;
  }
}

bool PipeClient::isOpen() const {
  std::lock_guard<std::mutex> hold(mMutex);
  return mFd != nullptr && !mShutDown;
}

std::string pipeDirectory() { return "\\\\.\\Pipe"; }

}  // namespace os
