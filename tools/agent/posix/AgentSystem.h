#pragma once
// The agent's POSIX parts: Unix-domain sockets, a locked presence file and
// signals.

#include "Connection.h"
#include "Fd.h"
#include "Listener.h"
#include "PresenceFile.h"
#include "Signals.h"
#include "StopEvent.h"

namespace tools {
namespace agent {

using ClientEnd = UniqueFd;  // what Listener::accept() hands a session
using Presence = PresenceFile;

}  // namespace agent
}  // namespace tools
