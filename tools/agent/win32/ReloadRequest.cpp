/*
 * Asks a running agent to reload by setting the named event derived from its process id; true
 * means the event was set, not that the reload has happened.
 */
#include "ReloadRequest.h"

#include <windows.h>

#include "Error.h"
#include "Handle.h"
#include "ReloadEvent.h"

namespace tools {
namespace agent {

bool requestReload(uint32_t pid, std::string* error) {
  const std::string name = reloadEventName(pid);
  UniqueHandle event(::OpenEventA(EVENT_MODIFY_STATE, FALSE, name.c_str()));
  if (!event.valid()) {
    // Read before the message strings are built, since their allocations may change it.
    const DWORD code = ::GetLastError();
    *error = code == ERROR_FILE_NOT_FOUND ? "no agent of process " + std::to_string(pid) + " (no event " + name + ")"
                                          : describeError("cannot open the event " + name, code);
    return false;
  }
  if (!::SetEvent(event.get())) {
    *error = describeError("cannot set the event " + name, ::GetLastError());
    return false;
  }
  return true;
}

}  // namespace agent
}  // namespace tools
