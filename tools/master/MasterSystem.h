#pragma once
// What the master needs of its system besides the block and the socket: how
// it is asked to stop, and the local time for its lines. Each system's own
// (posix/, win32/).

#include <ctime>

namespace tools {

// The main loop's longest receive, so that a stop request and the deadline
// are seen soon.
inline constexpr int kMasterPollSliceMs = 200;

// How a stop is asked for, as the help text names it.
extern const char kMasterStopRequest[];

// Makes the standard streams end lines in \n alone (Windows writes \r\n
// otherwise), and installs the handlers behind stopRequested()
// (common/StopRequest.h).
void prepareMasterProcess();

// The local time of `seconds`.
std::tm localTime(std::time_t seconds);

}  // namespace tools
