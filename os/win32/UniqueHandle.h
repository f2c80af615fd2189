#pragma once
// Owner of one Windows HANDLE: closed when the owner goes. Windows only.

#include <windows.h>

namespace os {
namespace win32 {

// Movable, not copyable; null and INVALID_HANDLE_VALUE both hold nothing.
// Not thread-safe.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : mHandle(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : mHandle(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      mHandle = other.release();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return mHandle; }
  bool valid() const { return mHandle != nullptr && mHandle != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    const HANDLE handle = mHandle;
    mHandle = nullptr;
    return handle;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(mHandle);
    mHandle = handle;
  }

 private:
  HANDLE mHandle = nullptr;
};

}  // namespace win32
}  // namespace os
