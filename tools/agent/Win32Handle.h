#pragma once
// Owner of one kernel handle.

#include <windows.h>

namespace tools {
namespace agent {

// Movable, not copyable; closes what it holds. Null and
// INVALID_HANDLE_VALUE both mean none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : mHandle(handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : mHandle(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  bool valid() const { return mHandle != nullptr && mHandle != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return mHandle; }
  HANDLE release() {
    HANDLE held = mHandle;
    mHandle = nullptr;
    return held;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(mHandle);
    mHandle = handle;
  }

 private:
  HANDLE mHandle = nullptr;
};

}  // namespace agent
}  // namespace tools
