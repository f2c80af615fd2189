#include "os/StandardOutput.h"

#include <windows.h>

#include <atomic>
#include <deque>
#include <new>
#include <string>

#include "platform/common/ThreadAnnotations.h"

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
// The code page of the module's texts: a file or a pipe gets these bytes.
constexpr UINT kGbkCodePage = 936;

std::atomic<uint64_t> gDroppedLines{0};

// A critical section, as the thread-safety analysis sees it.
class CAPABILITY("mutex") SectionLock {
 public:
  SectionLock() { ::InitializeCriticalSection(&mSection); }
  void lock() ACQUIRE() { ::EnterCriticalSection(&mSection); }
  void unlock() RELEASE() { ::LeaveCriticalSection(&mSection); }

 private:
  CRITICAL_SECTION mSection;
};

// A critical section and an event: what every system the module loads on
// offers (the slim lock and condition variable came later).
struct Queue {
  Queue() { linesWaiting = ::CreateEventA(nullptr, FALSE, FALSE, nullptr); }
  SectionLock lock;
  HANDLE linesWaiting;  // auto-reset; set by every queued line; null when it could not be made
  std::deque<std::string>* pending GUARDED_BY(lock) = nullptr;  // made at the first line, never freed
  bool writerRunning GUARDED_BY(lock) = false;
  bool writing GUARDED_BY(lock) = false;  // a line taken off pending is being written
};

// Never destroyed: the writer may still use it while the process ends.
Queue& queue() {
  static Queue* const instance = new Queue();
  return *instance;
}

bool dropped() {
  gDroppedLines.fetch_add(1, std::memory_order_relaxed);
  return false;
}

// The line's UTF-16 form; empty when it is no valid UTF-8.
std::wstring wideOf(const std::string& line) {
  const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(), static_cast<int>(line.size()),
                                          nullptr, 0);
  if (units <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(units), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, line.data(), static_cast<int>(line.size()), &wide[0], units);
  return wide;
}

// The line's GBK bytes, as the module's texts are; the line itself when it
// is ASCII, no valid UTF-8, or has no GBK form.
std::string gbkOf(const std::string& line, const std::wstring& wide) {
  if (wide.empty() || wide.size() == line.size()) return line;
  BOOL lossy = FALSE;
  const int bytes = ::WideCharToMultiByte(kGbkCodePage, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                          nullptr, &lossy);
  if (bytes <= 0 || lossy) return line;
  std::string gbk(static_cast<size_t>(bytes), '\0');
  ::WideCharToMultiByte(kGbkCodePage, 0, wide.data(), static_cast<int>(wide.size()), &gbk[0], bytes, nullptr,
                        nullptr);
  return gbk;
}

// A console shows UTF-16 right whatever its code page; a file or a pipe
// gets the GBK bytes.
void writeOut(const std::string& line) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    dropped();
    return;
  }
  const std::wstring wide = wideOf(line);
  DWORD mode = 0;
  if (!wide.empty() && ::GetConsoleMode(out, &mode)) {
    DWORD written = 0;
    if (!::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr) ||
        written != wide.size()) {
      dropped();
    }
    return;
  }
  const std::string bytes = gbkOf(line, wide);
  DWORD written = 0;
  if (!::WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size()) {
    dropped();
  }
}

// Holds a reference on the module that contains it, so that the module
// cannot be unloaded under a write that still waits; the reference goes as
// the thread ends.
DWORD WINAPI writerMain(void* module) {
  Queue& q = queue();
  for (;;) {
    std::string line;
    q.lock.lock();
    if (!q.pending->empty()) {
      line.swap(q.pending->front());
      q.pending->pop_front();
      q.writing = true;
      q.lock.unlock();
      writeOut(line);
      q.lock.lock();
      q.writing = false;
      q.lock.unlock();
      continue;
    }
    q.lock.unlock();
    // A line queued meanwhile has set the event: the wait returns at once.
    if (::WaitForSingleObject(q.linesWaiting, kWriterIdleMs) == WAIT_OBJECT_0) continue;
    q.lock.lock();
    if (q.pending->empty()) {
      q.writerRunning = false;
      q.lock.unlock();
      ::FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
    }
    q.lock.unlock();
  }
}

bool startWriterLocked(Queue& q) REQUIRES(q.lock) {
  if (q.linesWaiting == nullptr) return false;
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
  q.writerRunning = true;
  return true;
}

}  // namespace

// "Now" is the hand-over: the line is queued whole at once or dropped; a
// queued line the output then refuses, or takes only in part, is counted as
// dropped by the writer.
bool writeStandardOutputNow(const char* data, size_t size) {
  if (size == 0) return true;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || size > MAXDWORD / 2) return dropped();
  Queue& q = queue();
  q.lock.lock();
  bool queued = false;
  try {
    if (q.pending == nullptr) q.pending = new std::deque<std::string>();
    if (q.pending->size() < kMaxPendingLines) {
      q.pending->emplace_back(data, size);
      queued = q.writerRunning || startWriterLocked(q);
      if (!queued) q.pending->pop_back();
    }
  } catch (const std::bad_alloc&) {
    queued = false;
  }
  if (queued) ::SetEvent(q.linesWaiting);
  q.lock.unlock();
  return queued ? true : dropped();
}

bool waitStandardOutputWritten(uint32_t timeoutMs) {
  Queue& q = queue();
  const DWORD start = ::GetTickCount();
  for (;;) {
    q.lock.lock();
    const bool idle = !q.writing && (q.pending == nullptr || q.pending->empty());
    q.lock.unlock();
    if (idle) return true;
    if (::GetTickCount() - start >= timeoutMs) return false;
    ::Sleep(1);
  }
}

uint64_t droppedStandardOutputLines() { return gDroppedLines.load(std::memory_order_relaxed); }

// A write to a pipe whose reader is gone fails with an error; no signal.
void blockBrokenPipeSignal() {}

}  // namespace os
