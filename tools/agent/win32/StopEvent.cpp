/*
 * Sets the flag before the event, so a woken thread finds isSet() true.
 */
#include "StopEvent.h"

namespace tools {
namespace agent {

StopEvent::StopEvent() : mWaitable(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

void StopEvent::set() {
  if (mSet.exchange(true)) return;
  ::SetEvent(mWaitable.get());
}

}  // namespace agent
}  // namespace tools
