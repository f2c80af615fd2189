// GetTickCount64 for the thread runtime the toolchain links in
// (winpthreads), which imports it directly although Windows XP and Server
// 2003 lack it. This object answers the runtime's import slot itself, so
// the DLL's import table names no GetTickCount64 and the DLL loads there.
// The system's own is used where it exists, found at run time; elsewhere
// the 32-bit tick is widened, counting its wraps.
//
// The slot is taken here and not from kernel32's import library because the
// DLL links this object directly, ahead of the libraries.

#include "os/win32/TickCount64.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace os {
namespace win32 {

uint64_t widenTick(uint64_t previous, uint32_t now) {
  uint64_t widened = (previous & ~uint64_t{0xFFFFFFFF}) | now;
  if (widened < previous) widened += uint64_t{1} << 32;
  return widened;
}

}  // namespace win32
}  // namespace os

namespace {

using TickCount64 = ULONGLONG(WINAPI*)();

// Monotonic as long as it is called at least once per 49.7 days, which the
// runtime's timed waits do; a missed wrap only slows it, never turns it back.
ULONGLONG widenedTickCount() {
  static std::atomic<uint64_t> last{0};
  uint64_t previous = last.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t now = os::win32::widenTick(previous, ::GetTickCount());
    if (last.compare_exchange_weak(previous, now, std::memory_order_relaxed)) return now;
  }
}

// Looked up without a guarded static: the runtime's own locks may come here.
ULONGLONG WINAPI missingTickCount64() { return widenedTickCount(); }
std::atomic<TickCount64> gSystemTickCount64{nullptr};

ULONGLONG WINAPI tickCount64() {
  TickCount64 found = gSystemTickCount64.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = reinterpret_cast<TickCount64>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("kernel32.dll"), "GetTickCount64")));
    if (found == nullptr) found = &missingTickCount64;
    gSystemTickCount64.store(found, std::memory_order_release);
  }
  return found();
}

}  // namespace

// The import slot's own name, as kernel32's import library would define it.
extern "C" const TickCount64 ortolanTickCount64Slot __asm__("__imp__GetTickCount64@0");
extern "C" const TickCount64 ortolanTickCount64Slot = &tickCount64;
