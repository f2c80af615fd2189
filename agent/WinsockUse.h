#pragma once
// The process-wide count of users of the socket library. The first user
// starts the library, the last one to leave shuts it down, and a later user
// starts it again. Every CUdpSocket is one user for its whole life.
//
// Thread-safe: the count is atomic, and acquire and release are serialised
// with each other so that a start and a shutdown never interleave.

#include <cstdint>

namespace Pelvane {
namespace Ortolan {

// Adds one user and starts the library unless it is running. False when the
// start failed; the user is counted all the same and must still release.
bool acquireWinsock();
// Removes one user; shuts the library down when no user is left.
void releaseWinsock();

// For tests: the current count of users and whether the library is started.
int32_t winsockUseCount();
bool winsockStarted();

}  // namespace Ortolan
}  // namespace Pelvane
