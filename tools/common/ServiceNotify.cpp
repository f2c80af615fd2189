/*
 * Sends systemd its state messages through sd_notify and paces the watchdog on the monotonic
 * clock, which changes to the wall clock do not disturb. The constructor derives the period that
 * keepAlive() checks against mLastUs; without ORTOLAN_HAVE_SYSTEMD the same methods have empty
 * bodies.
 */
#include "common/ServiceNotify.h"

#ifdef ORTOLAN_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#include <time.h>
#endif

namespace tools {

#ifdef ORTOLAN_HAVE_SYSTEMD

namespace {

int64_t monotonicUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

ServiceNotify::ServiceNotify() {
  uint64_t usec = 0;
  // The variables stay set: a child the tool starts is not its service.
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // A 30 s watchdog gives 15000000 here, so one late keep-alive still leaves time; 0 stays when
    // none is set and turns keepAlive() off.
    mEveryUs = static_cast<int64_t>(usec / 2);
  }
  mLastUs = monotonicUs();
}

void ServiceNotify::ready(const std::string& status) {
  sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
  if (mEveryUs > 0) {
    sd_notify(0, "WATCHDOG=1");
    mLastUs = monotonicUs();
  }
}

void ServiceNotify::status(const std::string& status) { sd_notifyf(0, "STATUS=%s", status.c_str()); }

void ServiceNotify::keepAlive() {
  if (mEveryUs <= 0) return;
  const int64_t now = monotonicUs();
  if (now - mLastUs < mEveryUs) return;
  sd_notify(0, "WATCHDOG=1");
  mLastUs = now;
}

void ServiceNotify::stopping() { sd_notify(0, "STOPPING=1"); }

#else

ServiceNotify::ServiceNotify() {}
void ServiceNotify::ready(const std::string&) {}
void ServiceNotify::status(const std::string&) {}
void ServiceNotify::keepAlive() {}
void ServiceNotify::stopping() {}

#endif

}  // namespace tools
