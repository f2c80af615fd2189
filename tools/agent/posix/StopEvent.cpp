#include "StopEvent.h"

#include <sys/eventfd.h>

#include <cstdint>

namespace tools {
namespace agent {

StopEvent::StopEvent() : mWaitable(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void StopEvent::set() {
  if (mSet.exchange(true)) return;
  const uint64_t one = 1;
  // Only a counter overflow could refuse this, and it is written once.
  [[maybe_unused]] const ssize_t written = ::write(mWaitable.get(), &one, sizeof one);
}

}  // namespace agent
}  // namespace tools
