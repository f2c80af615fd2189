#pragma once
// The agent's system parts: Unix-domain sockets, a locked presence file and
// signals on POSIX; named pipes, a named event and console events on
// Windows. Both sides offer the same classes: StopEvent, Listener,
// Connection, SignalWaiter, monotonicNs(), and the two names below.

#include "Clock.h"
#include "StopEvent.h"

#ifdef _WIN32
#include "Win32Connection.h"
#include "Win32Handle.h"
#include "Win32Listener.h"
#include "Win32PresenceEvent.h"
#include "Win32Signals.h"
#else
#include "PosixConnection.h"
#include "PosixFd.h"
#include "PosixListener.h"
#include "PosixPresenceFile.h"
#include "PosixSignals.h"
#endif

namespace tools {
namespace agent {

#ifdef _WIN32
using ClientEnd = UniqueHandle;  // what Listener::accept() hands a session
using Presence = PresenceEvent;
#else
using ClientEnd = UniqueFd;
using Presence = PresenceFile;
#endif

}  // namespace agent
}  // namespace tools
