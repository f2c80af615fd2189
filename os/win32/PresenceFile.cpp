#include "os/PresenceFile.h"

#include <windows.h>

#include "os/win32/UniqueHandle.h"

namespace os {

// The agent holds a named event while it serves; opening it is the test,
// and the handle goes at once so that the event dies with the agent.
bool presenceHeld(const std::string& name) {
  const win32::UniqueHandle event(::OpenEventA(EVENT_ALL_ACCESS, FALSE, name.c_str()));
  return event.valid();
}

}  // namespace os
