/*
 * Turns console control events, which Windows delivers on a thread of its own, into the flag that
 * stopRequested() polls.
 */
#include "common/StopRequest.h"

#include <windows.h>

#include <atomic>

namespace tools {
namespace {

std::atomic<int> gStop{0};  // set on the console's handler thread
std::atomic<uint32_t> gGraceMs{0};

BOOL WINAPI onConsoleEvent(DWORD event) {
  gStop = 1;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(gGraceMs.load());
  }
  return TRUE;
}

}  // namespace

void installStopHandlers(uint32_t graceMs) {
  // Stored before the handler is registered, so that an early close event already finds its wait.
  gGraceMs = graceMs;
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopRequested() { return gStop != 0; }

}  // namespace tools
