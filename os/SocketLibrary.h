#pragma once
// The system's socket library, on systems where a process has to start it
// before its first socket and may shut it down after its last one.

namespace os {

// True when sockets can be used from now on.
bool startSocketLibrary();
// Undoes one successful startSocketLibrary().
void stopSocketLibrary();

}  // namespace os
