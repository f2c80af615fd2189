#pragma once
// The agent ends on Ctrl-C, Ctrl-Break, or the console's closing, logoff
// or shutdown, and re-reads its config when its event
// ortolan-agent-reload-PID is set (ReloadRequest.h). The console's handler
// thread only sets an event; the main thread waits for both.

#include <cstdint>

#include "Handle.h"

namespace tools {
namespace agent {

// One per process, made before any thread. mReload is constant after
// construction.
class SignalWaiter {
 public:
  // What wait() returns for a reload request.
  static constexpr int kReload = 1000;
  static constexpr const char* kReloadName = "the reload event";

  // Installs the console control handler and makes the reload event.
  SignalWaiter();
  // Removes it, and lets a handler that holds the process open for the
  // clean-up (close, logoff, shutdown) return.
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // The console event that arrived within timeoutNs, plus 1 (Ctrl-C is
  // event 0), kReload, or 0.
  int wait(int64_t timeoutNs);

 private:
  UniqueHandle mReload;  // auto-reset; invalid when it could not be made
};

}  // namespace agent
}  // namespace tools
