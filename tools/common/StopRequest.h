#pragma once
// How the master and the host are asked to stop: SIGINT or SIGTERM on
// POSIX systems, Ctrl-C, Ctrl-Break or the console's closing on Windows.
// Each system's own (posix/, win32/).

#include <cstdint>

namespace tools {

// Installs the handlers behind stopRequested(). A closed terminal or a
// reload request (SIGHUP) does not end the process. A console that closes
// ends a Windows process as soon as the handler returns: the handler waits
// graceMs first, for the main loop to wind down.
void installStopHandlers(uint32_t graceMs);

// True once a stop was asked for.
bool stopRequested();

}  // namespace tools
