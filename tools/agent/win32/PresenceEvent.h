#pragma once
// The presence of a program: the named event NAMECondition in the local
// namespace, which the agent holds open while it serves. The name goes with
// the last handle, so a killed agent counts as gone at once.

#include <memory>
#include <string>

#include "Handle.h"

namespace tools {
namespace agent {

// Constant after construction.
class PresenceEvent {
 public:
  // Creates the event. Refuses (null, with the reason in *error) when it
  // exists already: another agent serves the program.
  static std::unique_ptr<PresenceEvent> create(const std::string& name, std::string* error);
  PresenceEvent(const PresenceEvent&) = delete;
  PresenceEvent& operator=(const PresenceEvent&) = delete;

 private:
  explicit PresenceEvent(UniqueHandle event) : mEvent(std::move(event)) {}

  const UniqueHandle mEvent;
};

}  // namespace agent
}  // namespace tools
