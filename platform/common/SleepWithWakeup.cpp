#include "platform/common/SleepWithWakeup.h"

// Auto-reset: the sleep that sees a wakeup consumes it, so it shortens only
// that one sleep.
CSleepWithWakeup::CSleepWithWakeup() : mWoken(false, false) {}

CSleepWithWakeup::~CSleepWithWakeup() = default;

bool CSleepWithWakeup::sleep(uint32_t milliseconds) { return mWoken.wait(milliseconds); }

void CSleepWithWakeup::wakeup() { mWoken.set(); }
