/*
 * Sets the flag before the event, so a woken waiter finds isSet() true.
 */
#include "Win32StopEvent.h"

namespace tools {
namespace agent {

StopEvent::StopEvent() : mEvent(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

void StopEvent::set() {
  if (mSet.exchange(true)) return;
  ::SetEvent(mEvent.get());
}

}  // namespace agent
}  // namespace tools
