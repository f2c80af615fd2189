#include "common/StopRequest.h"

#include <signal.h>

namespace tools {
namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

}  // namespace

void installStopHandlers(uint32_t /*graceMs*/) {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGHUP, SIG_IGN);
}

bool stopRequested() { return gStop != 0; }

}  // namespace tools
