#pragma once
// The 64-bit tick count the DLL's thread runtime asks for, on systems
// without GetTickCount64 (XP, Server 2003). Windows only.

#include <cstdint>

namespace os {
namespace win32 {

// The 64-bit count that the 32-bit tick `now` continues, after `previous`:
// a tick below the low half of `previous` has wrapped once.
uint64_t widenTick(uint64_t previous, uint32_t now);

}  // namespace win32
}  // namespace os
