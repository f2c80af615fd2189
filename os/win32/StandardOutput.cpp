#include "os/StandardOutput.h"

#include <windows.h>

#include <atomic>
#include <deque>
#include <new>
#include <string>

namespace os {
namespace {

// Whatever the standard output is, a synchronous WriteFile on it may wait:
// a pipe nobody reads, a console whose output is paused, another thread of
// the host stuck in a write on the same handle. And a pipe's free room
// cannot be told reliably from its write end. So the callers only hand
// their lines to one writer thread of the module; it alone may wait.
constexpr size_t kMaxPendingLines = 64;
// The writer ends after this long without lines, so that an idle module
// holds no thread.
constexpr DWORD kWriterIdleMs = 2000;

std::atomic<uint64_t> gDroppedLines{0};

SRWLOCK gLock = SRWLOCK_INIT;
CONDITION_VARIABLE gLinesWaiting = CONDITION_VARIABLE_INIT;
std::deque<std::string>* gPending = nullptr;  // guarded by gLock; made at the first line, never freed
bool gWriterRunning = false;                  // guarded by gLock

bool dropped() {
  gDroppedLines.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void writeOut(const std::string& line) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE ||
      !::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ||
      written != line.size()) {
    dropped();
  }
}

// Holds a reference on the module that contains it, so that the module
// cannot be unloaded under a write that still waits; the reference goes as
// the thread ends.
DWORD WINAPI writerMain(void* module) {
  for (;;) {
    std::string line;
    ::AcquireSRWLockExclusive(&gLock);
    while (gPending->empty()) {
      if (!::SleepConditionVariableSRW(&gLinesWaiting, &gLock, kWriterIdleMs, 0) && gPending->empty()) {
        gWriterRunning = false;
        ::ReleaseSRWLockExclusive(&gLock);
        ::FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
      }
    }
    line.swap(gPending->front());
    gPending->pop_front();
    ::ReleaseSRWLockExclusive(&gLock);
    writeOut(line);
  }
}

// Under gLock.
bool startWriterLocked() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&writerMain),
                            &module)) {
    return false;
  }
  const HANDLE thread = ::CreateThread(nullptr, 64 * 1024, writerMain, module, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                       nullptr);
  if (thread == nullptr) {
    ::FreeLibrary(module);
    return false;
  }
  ::CloseHandle(thread);
  gWriterRunning = true;
  return true;
}

}  // namespace

// "Now" is the hand-over: the line is queued whole at once or dropped; a
// queued line the output then refuses, or takes only in part, is counted as
// dropped by the writer.
bool writeStandardOutputNow(const char* data, size_t size) {
  if (size == 0) return true;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || size > MAXDWORD) return dropped();
  ::AcquireSRWLockExclusive(&gLock);
  bool queued = false;
  try {
    if (gPending == nullptr) gPending = new std::deque<std::string>();
    if (gPending->size() < kMaxPendingLines) {
      gPending->emplace_back(data, size);
      queued = gWriterRunning || startWriterLocked();
      if (!queued) gPending->pop_back();
    }
  } catch (const std::bad_alloc&) {
    queued = false;
  }
  if (queued) ::WakeConditionVariable(&gLinesWaiting);
  ::ReleaseSRWLockExclusive(&gLock);
  return queued ? true : dropped();
}

uint64_t droppedStandardOutputLines() { return gDroppedLines.load(std::memory_order_relaxed); }

// A write to a pipe whose reader is gone fails with an error; no signal.
void blockBrokenPipeSignal() {}

}  // namespace os
