#include "os/Doze.h"

#include <windows.h>

#include <new>
#include <system_error>

#include "os/win32/UniqueHandle.h"

namespace os {
namespace {

win32::UniqueHandle& dozeHandle(unsigned char* storage) {
  return *reinterpret_cast<win32::UniqueHandle*>(storage);
}

}  // namespace

Doze::Doze() {
  static_assert(sizeof(win32::UniqueHandle) <= kNativeBytes && alignof(win32::UniqueHandle) <= 8,
                "the handle fits in place");
  // At most one wake kept: a second release fails, and counts as the first.
  const HANDLE semaphore = ::CreateSemaphoreW(nullptr, 0, 1, nullptr);
  if (semaphore == nullptr) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "CreateSemaphoreW");
  }
  new (mNative) win32::UniqueHandle(semaphore);
}

Doze::~Doze() { dozeHandle(mNative).~UniqueHandle(); }

void Doze::sleepFor(std::chrono::microseconds timeout) {
  if (timeout.count() < 0) timeout = std::chrono::microseconds(0);
  // Rounded up: the sleep lasts at least the time asked for.
  const long long milliseconds = (timeout.count() + 999) / 1000;
  ::WaitForSingleObject(dozeHandle(mNative).get(),
                        milliseconds >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(milliseconds));
}

void Doze::sleep() { ::WaitForSingleObject(dozeHandle(mNative).get(), INFINITE); }

void Doze::wake() { ::ReleaseSemaphore(dozeHandle(mNative).get(), 1, nullptr); }

}  // namespace os
