#pragma once
// The agent ends on Ctrl-C, Ctrl-Break, or the console's closing, logoff
// or shutdown. The console's handler thread only sets an event; the main
// thread waits for it.

#include <cstdint>

namespace tools {
namespace agent {

// One per process, made before any thread.
class SignalWaiter {
 public:
  // Installs the console control handler.
  SignalWaiter();
  // Removes it, and lets a handler that holds the process open for the
  // clean-up (close, logoff, shutdown) return.
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // The console event that arrived within timeoutNs, plus 1 (Ctrl-C is
  // event 0), or 0.
  int wait(int64_t timeoutNs);
};

}  // namespace agent
}  // namespace tools
