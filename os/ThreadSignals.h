#pragma once

#include <functional>
#include <thread>

namespace os {

// A thread that takes none of the signals sent to the process as a whole
// (SIGTERM, SIGINT, SIGHUP, SIGPIPE, ...), blocked from its first
// instruction on: for a thread of the module that may start before its
// process has set up how it takes them, where such a signal would take its
// default action and end the process. Fault signals (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, ...) stay deliverable. A plain thread on Windows.
std::thread startThreadWithoutProcessSignals(std::function<void()> body);

}  // namespace os
