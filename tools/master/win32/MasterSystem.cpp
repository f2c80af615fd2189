#include "master/MasterSystem.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

namespace tools {
namespace {

// Two receive slices and a second for the withdrawal.
constexpr DWORD kWithdrawGraceMs = 2 * kMasterPollSliceMs + 1000;

std::atomic<int> gStop{0};  // set on the console's handler thread

BOOL WINAPI onConsoleEvent(DWORD event) {
  gStop = 1;
  // After these the process ends as soon as the handler returns; the main
  // loop sees the flag within one receive slice and withdraws the block.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(kWithdrawGraceMs);
  }
  return TRUE;
}

}  // namespace

const char kMasterStopRequest[] = "Ctrl-C, Ctrl-Break or the console's closing";

void prepareMasterProcess() {
  // Lines end in \n alone, as on Linux, for the programs that read them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

bool stopRequested() { return gStop != 0; }

std::tm localTime(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

}  // namespace tools
