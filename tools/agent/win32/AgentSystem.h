#pragma once
// The agent's Windows parts: named pipes, a named event and console events.

#include "Connection.h"
#include "Handle.h"
#include "Listener.h"
#include "PresenceEvent.h"
#include "Signals.h"
#include "StopEvent.h"

namespace tools {
namespace agent {

using ClientEnd = UniqueHandle;  // what Listener::accept() hands a session
using Presence = PresenceEvent;

}  // namespace agent
}  // namespace tools
