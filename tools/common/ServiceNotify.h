#pragma once
// A tool's word to the service manager that started it: ready once serving,
// then a watchdog keep-alive at half the interval the unit asks for. Without
// a service manager (no NOTIFY_SOCKET), and on Windows, every call does
// nothing.

#include <cstdint>
#include <string>

namespace tools {

class ServiceNotify {
 public:
  // Reads the watchdog interval the manager set, if any.
  ServiceNotify();

  // READY=1, with a one-line status shown by `systemctl status`.
  void ready(const std::string& status);
  // A new status line, e.g. after a reload.
  void status(const std::string& status);
  // WATCHDOG=1 when half the interval has passed since the last one; call
  // it from the loop whose progress the keep-alive vouches for.
  void keepAlive();
  // STOPPING=1, once shutting down.
  void stopping();

  // The longest the loop may wait between keepAlive() calls, in
  // milliseconds; 0 when no watchdog runs.
  int64_t keepAliveEveryMs() const { return mEveryUs / 1000; }

 private:
  // Constant after construction.
  int64_t mEveryUs = 0;  // half of WATCHDOG_USEC; 0: no watchdog
  int64_t mLastUs = 0;   // the caller's thread only
};

}  // namespace tools
