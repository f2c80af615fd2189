#include "os/PresenceFile.h"

#include <windows.h>

#include "os/win32/UniqueHandle.h"

namespace os {

// The agent holds a named event while it serves; its existence is the test,
// and the handle goes at once so that the event dies with the agent. Only
// SYNCHRONIZE is asked for, all a waiter needs; an event whose DACL refuses
// even that exists all the same, so "access denied" counts as present. A
// missing event, or another object of the name, does not.
bool presenceHeld(const std::string& name) {
  const win32::UniqueHandle event(::OpenEventA(SYNCHRONIZE, FALSE, name.c_str()));
  if (event.valid()) return true;
  return ::GetLastError() == ERROR_ACCESS_DENIED;
}

}  // namespace os
