/*
 * Keeps at most one shared mapping of a memory object, from map() until unmap() or destruction.
 */
#include "os/posix/MappedView.h"

#include <sys/mman.h>

#include "os/posix/SharedMemoryObject.h"

namespace os {

MappedView::MappedView() : mData(nullptr), mSize(0) {}

MappedView::~MappedView() { unmap(); }

bool MappedView::map(const SharedMemoryObject& object, size_t size) {
  uint64_t objectSize = 0;
  // Zero is refused here because mmap rejects an empty length.
  if (mData != nullptr || size == 0 || !object.describe(nullptr, &objectSize) || objectSize < size) {
    return false;
  }
  const int protection = object.writable() ? PROT_READ | PROT_WRITE : PROT_READ;
  void* data = ::mmap(nullptr, size, protection, MAP_SHARED, object.fd(), 0);
  // mmap reports failure as MAP_FAILED, not null, so mData stays null.
  if (data == MAP_FAILED) return false;
  mData = data;
  mSize = size;
  return true;
}

bool MappedView::unmap() {
  if (mData == nullptr) return false;
  const bool ok = ::munmap(mData, mSize) == 0;
  mData = nullptr;
  mSize = 0;
  return ok;
}

}  // namespace os
