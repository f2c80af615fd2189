#include "Signals.h"

#include <windows.h>

#include <atomic>

#include "AgentLog.h"
#include "Error.h"
#include "ReloadEvent.h"

namespace tools {
namespace agent {
namespace {

// The system ends the process this long after a close, logoff or shutdown
// event anyway; the handler holds it open at most that long for the
// clean-up.
constexpr DWORD kCleanUpMs = 5000;

// Set before the handler is installed and closed only after it is removed.
HANDLE gArrived = nullptr;  // manual-reset: an event came
HANDLE gDone = nullptr;     // manual-reset: the clean-up is over
std::atomic<DWORD> gEvent{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
  gEvent.store(event + 1);
  ::SetEvent(gArrived);
  // After a close, logoff or shutdown event the process ends as soon as
  // the handler returns.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::WaitForSingleObject(gDone, kCleanUpMs);
  }
  return TRUE;
}

}  // namespace

SignalWaiter::SignalWaiter() {
  gArrived = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  gDone = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  // The default security of the process's account: only that account (and
  // the system's) may set it.
  const std::string name = reloadEventName(::GetCurrentProcessId());
  mReload.reset(::CreateEventA(nullptr, FALSE, FALSE, name.c_str()));
  if (!mReload.valid()) {
    logRecord(LogLevel::kWarning, describeError("no reload: cannot create the event " + name, ::GetLastError()));
  }
}

SignalWaiter::~SignalWaiter() {
  ::SetEvent(gDone);
  ::SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  // A handler still running keeps the process; its events stay valid
  // until the process ends, so they are not closed here.
}

int SignalWaiter::wait(int64_t timeoutNs) {
  const int64_t ms = (timeoutNs + 999999) / 1000000;
  const DWORD limit = ms <= 0 ? 0 : ms >= static_cast<int64_t>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
  HANDLE waits[2];
  DWORD count = 0;
  if (gArrived != nullptr) waits[count++] = gArrived;
  if (mReload.valid()) waits[count++] = mReload.get();
  if (count == 0) {
    ::Sleep(limit);
    return 0;
  }
  const DWORD woken = ::WaitForMultipleObjects(count, waits, FALSE, limit);
  if (woken >= WAIT_OBJECT_0 + count) return 0;
  if (waits[woken - WAIT_OBJECT_0] == mReload.get()) return kReload;
  return static_cast<int>(gEvent.load());
}

}  // namespace agent
}  // namespace tools
