#include "common/StopRequest.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace tools {
namespace {

volatile sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void installStopHandlers(uint32_t /*graceMs*/) {
  // A handler, not SIG_DFL: it takes the place of an ignore inherited from
  // the parent, and serves a thread started before this call that does
  // not block the signals itself.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGHUP, SIG_IGN);
  // Otherwise a stop request is taken from the pending set by the loop
  // that polls stopRequested(): no handler runs at all, so nothing between
  // the kernel and the flag can drop it (a sanitizer's deferred delivery
  // did). Threads started from here on inherit the blocked mask.
  const sigset_t stops = stopSignals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

bool stopRequested() {
  if (gStop != 0) return true;
  const sigset_t stops = stopSignals();
  const timespec none{0, 0};
  if (sigtimedwait(&stops, nullptr, &none) > 0) gStop = 1;
  return gStop != 0;
}

}  // namespace tools
