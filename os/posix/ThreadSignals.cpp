/*
 * Starts a thread that has all blockable signals blocked except seven, by changing the caller's
 * own mask around the creation.
 */
#include "os/ThreadSignals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>
#include <utility>

namespace os {

std::thread startThreadWithoutProcessSignals(std::function<void()> body) {
  sigset_t blocked;
  ::sigfillset(&blocked);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) ::sigdelset(&blocked, fault);
  sigset_t saved;
  // The new thread inherits the mask it is created under.
  ::pthread_sigmask(SIG_BLOCK, &blocked, &saved);
  struct Restore {
    const sigset_t& mask;
    ~Restore() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{saved};
  // If the thread cannot be started this throws, and `restore` still puts the caller's mask back.
  return std::thread(std::move(body));
}

}  // namespace os
