#include "Signals.h"

#include <windows.h>

#include <atomic>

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
  if (gArrived == nullptr) {
    ::Sleep(limit);
    return 0;
  }
  if (::WaitForSingleObject(gArrived, limit) != WAIT_OBJECT_0) return 0;
  return static_cast<int>(gEvent.load());
}

}  // namespace agent
}  // namespace tools
