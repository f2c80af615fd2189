#pragma once
// What every tool does the same on each system with the system's own calls
// (posix/, win32/).

#include <ctime>

namespace tools {

// Lines on the standard streams end in \n alone, as on Linux, for the
// programs that read them (Windows' C library writes \r\n otherwise).
void useBareLineEnds();

// The local time of `seconds`.
std::tm localTime(std::time_t seconds);

}  // namespace tools
