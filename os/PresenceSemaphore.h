#pragma once
// An agent signals that it serves a program by keeping a POSIX named
// semaphore of an agreed name; the module only looks whether it is there.

#include <string>

namespace os {

// True when the semaphore `name` ("/" followed by a name without slashes)
// exists and can be opened now; the handle is closed again at once.
bool presenceExists(const std::string& name);

}  // namespace os
