#include "os/NamedMemory.h"

#include <windows.h>

#include <cstring>
#include <new>

namespace os {

struct NamedMemory::State {
  HANDLE mapping = nullptr;
  void* view = nullptr;
  uint32_t size = 0;
  bool createdHere = false;

  ~State() {
    if (view != nullptr) ::UnmapViewOfFile(view);
    if (mapping != nullptr) ::CloseHandle(mapping);
  }
};

NamedMemory::NamedMemory() = default;

NamedMemory::~NamedMemory() { close(); }

int32_t NamedMemory::create(const std::string& name, uint32_t size, const void* everyone) {
  if (mState || size == 0) return -1;
  std::unique_ptr<State> state(new (std::nothrow) State());
  if (!state) return -1;
  // Another's block is only read, so only reading is asked for: a master
  // that lets others read its block, and nothing more, is read all the
  // same. Only a missing block is created.
  state->mapping = ::OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  bool existed = state->mapping != nullptr;
  if (!existed) {
    if (::GetLastError() != ERROR_FILE_NOT_FOUND) return -1;
    // The system takes the record as writable, yet only reads it.
    auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(const_cast<void*>(everyone));
    state->mapping =
        ::CreateFileMappingA(INVALID_HANDLE_VALUE, attributes, PAGE_READWRITE, 0, size, name.c_str());
    // Denied when a block that others may only read appeared meanwhile: the
    // next call opens it.
    if (state->mapping == nullptr) return -1;
    existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
  }
  state->size = size;
  state->createdHere = !existed;
  mState = std::move(state);
  return existed ? 1 : 0;
}

bool NamedMemory::isOpen() const { return static_cast<bool>(mState); }

bool NamedMemory::map() {
  if (!mState) return false;
  if (mState->view != nullptr) return true;
  // A block of someone else is only read: its content is theirs to write.
  const DWORD access = mState->createdHere ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ;
  // A section shorter than the size asked for cannot be mapped that far.
  mState->view = ::MapViewOfFile(mState->mapping, access, 0, 0, mState->size);
  return mState->view != nullptr;
}

bool NamedMemory::read(void* out, uint32_t size) {
  if (!mState || size == 0 || size > mState->size) return false;
  if (mState->view != nullptr) {
    std::memcpy(out, mState->view, size);
    return true;
  }
  void* view = ::MapViewOfFile(mState->mapping, FILE_MAP_READ, 0, 0, size);
  if (view == nullptr) return false;
  std::memcpy(out, view, size);
  ::UnmapViewOfFile(view);
  return true;
}

bool NamedMemory::unmap() {
  if (!mState || mState->view == nullptr) return false;
  const bool ok = ::UnmapViewOfFile(mState->view) != 0;
  mState->view = nullptr;
  return ok;
}

void NamedMemory::close() { mState.reset(); }

void* NamedMemory::view() const { return mState ? mState->view : nullptr; }

}  // namespace os
