#pragma once
// The agent ends on SIGINT or SIGTERM and re-reads its config on SIGHUP.
// All three are blocked in every thread and taken by the main thread alone,
// so no handler runs anywhere.

#include <cstdint>

namespace tools {
namespace agent {

// One per process, made before any thread, which inherits the mask.
class SignalWaiter {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP, and ignores SIGPIPE: a client that goes
  // shows as a failed write instead.
  SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // The signal that arrived within timeoutNs, or 0.
  int wait(int64_t timeoutNs);
};

}  // namespace agent
}  // namespace tools
