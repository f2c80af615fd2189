#include "master/MasterSystem.h"

#include <signal.h>

namespace tools {
namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

}  // namespace

const char kMasterStopRequest[] = "SIGINT or SIGTERM";

void prepareMasterProcess() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Nothing to reload; a closed terminal or a stray reload must not end it.
  signal(SIGHUP, SIG_IGN);
}

bool stopRequested() { return gStop != 0; }

std::tm localTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace tools
