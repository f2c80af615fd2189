#include "PresenceEvent.h"

#include "Error.h"

namespace tools {
namespace agent {

std::unique_ptr<PresenceEvent> PresenceEvent::create(const std::string& name, std::string* error) {
  UniqueHandle event(::CreateEventA(nullptr, TRUE, FALSE, name.c_str()));
  const DWORD code = ::GetLastError();
  if (!event.valid()) {
    // Another account's event of that name, which this one may not open.
    *error = code == ERROR_ACCESS_DENIED ? "another agent serves at " + name
                                         : describeError("cannot create the event " + name, code);
    return nullptr;
  }
  if (code == ERROR_ALREADY_EXISTS) {
    *error = "another agent serves at " + name;
    return nullptr;
  }
  return std::unique_ptr<PresenceEvent>(new PresenceEvent(std::move(event)));
}

}  // namespace agent
}  // namespace tools
