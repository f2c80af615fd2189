#include "os/PipeClient.h"

#include <windows.h>

#include "os/win32/TrustedSids.h"
#include "os/win32/UniqueHandle.h"

namespace os {

namespace {

using win32::UniqueHandle;

// Missing, or busy until the time ran out: worth waiting for again.
bool isWaitError(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_SEM_TIMEOUT ||
         code == ERROR_PIPE_BUSY;
}

PipeConnectResult failed(DWORD code, int32_t* error) {
  *error = static_cast<int32_t>(code);
  return isWaitError(code) ? PipeConnectResult::kWaitFailed : PipeConnectResult::kOpenFailed;
}

// Opens the pipe at path, waiting for a free instance until timeoutMs have
// passed. Another client may take the instance a wait announced, so the wait
// is repeated within the same time. The 32-bit tick is enough for a wait
// this short, and exists on every system the module loads on.
PipeConnectResult openWithin(const std::string& path, uint32_t timeoutMs, UniqueHandle* pipe, int32_t* error) {
  const DWORD start = ::GetTickCount();
  for (;;) {
    const DWORD elapsed = ::GetTickCount() - start;
    // 0 would mean the server's default time-out.
    const DWORD wait = elapsed < timeoutMs ? timeoutMs - elapsed : 1;
    if (!::WaitNamedPipeA(path.c_str(), wait)) {
      return failed(::GetLastError(), error);
    }
    // Read access is all a client needs, and works with an outbound-only
    // server; it includes the right to read the pipe's owner.
    // Identification level: the server cannot act as the host.
    pipe->reset(::CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe->valid()) {
      return PipeConnectResult::kConnected;
    }
    const DWORD code = ::GetLastError();
    if (code != ERROR_PIPE_BUSY || ::GetTickCount() - start >= timeoutMs) {
      return failed(code, error);
    }
  }
}

// A pipe without an owner has no security at all (Wine's, made without
// security attributes); then the user of the server's process stands for
// it. The lookup is one of the system's newer functions, found at run time.
DWORD serverUserSid(HANDLE pipe, win32::SidBytes* user) {
  using ServerProcessId = BOOL(WINAPI*)(HANDLE, PULONG);
  static const auto serverProcessId = reinterpret_cast<ServerProcessId>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetNamedPipeServerProcessId")));
  if (serverProcessId == nullptr) return ERROR_INVALID_OWNER;
  ULONG pid = 0;
  if (!serverProcessId(pipe, &pid)) return ::GetLastError();
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  if (!process.valid() || !win32::processUserSid(process.get(), user)) return ::GetLastError();
  return ERROR_SUCCESS;
}

// The pipe object is owned by a trusted account. Its owner is asked of the
// handle already open, not of the server's process, which a service of
// another account or a protected process would not let us open. Naming an
// owner other than one's own account (or an owner group of one's token)
// takes the restore privilege, which only administrators and backup
// operators hold, so the owner stands for the server.
bool ownerTrusted(HANDLE pipe, std::string* account, int32_t* error) {
  win32::SidBytes owner;
  DWORD code = win32::objectOwnerSid(pipe, &owner);
  if (code == ERROR_INVALID_OWNER) code = serverUserSid(pipe, &owner);
  if (code != ERROR_SUCCESS) {
    *account = "?";
    *error = static_cast<int32_t>(code);
    return false;
  }
  if (!win32::isTrustedSid(owner.data())) {
    *account = win32::sidText(owner);
    *error = ERROR_ACCESS_DENIED;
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
        // Only this thread's own reads are pending on the handle, so
        // CancelIo, which every system offers, cancels exactly this one.
        ::CancelIo(pipe);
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
    MutexLock hold(mMutex);
    if (mFd != nullptr) {
      *error = ERROR_PIPE_CONNECTED;
      return PipeConnectResult::kOpenFailed;
    }
  }
  if (path.empty()) {
    *error = ERROR_FILE_NOT_FOUND;
    return PipeConnectResult::kWaitFailed;
  }
  UniqueHandle pipe;
  const PipeConnectResult result = openWithin(path, timeoutMs, &pipe, error);
  if (result != PipeConnectResult::kConnected) {
    return result;
  }
  std::string account;
  if (!ownerTrusted(pipe.get(), &account, error)) {
    MutexLock hold(mMutex);
    mRefusedAccount = account;
    return PipeConnectResult::kRefused;
  }
  UniqueHandle cancel(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!cancel.valid()) {
    *error = static_cast<int32_t>(::GetLastError());
    return PipeConnectResult::kOpenFailed;
  }
  MutexLock hold(mMutex);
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
    MutexLock hold(mMutex);
    if (mFd == nullptr || mShutDown) {
      *error = mEverOpen ? ERROR_OPERATION_ABORTED : ERROR_INVALID_HANDLE;
      return -1;
    }
    if (size == 0 || size > static_cast<uint32_t>(INT32_MAX)) {
      *error = ERROR_INVALID_PARAMETER;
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
    MutexLock hold(mMutex);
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
  *error = static_cast<int32_t>(cancelled ? ERROR_OPERATION_ABORTED : failure);
  return -1;
}

void PipeClient::close() {
  MutexLock hold(mMutex);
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

std::string PipeClient::refusedAccount() const {
  MutexLock hold(mMutex);
  return mRefusedAccount.empty() ? "?" : mRefusedAccount;
}

bool PipeClient::isOpen() const {
  MutexLock hold(mMutex);
  return mFd != nullptr && !mShutDown;
}

std::string pipeDirectory() { return "\\\\.\\Pipe"; }

}  // namespace os
