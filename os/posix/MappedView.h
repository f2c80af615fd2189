#pragma once
// A shared read/write mapping of the start of an open SharedMemoryObject.
// The view stays valid after the object's descriptor is closed, until
// unmap() or the end of this object.
//
// Not thread-safe: one thread at a time, the object must outlive its calls.

#include <cstddef>

namespace os {

class SharedMemoryObject;

class MappedView {
 public:
  MappedView();
  ~MappedView();  // unmaps

  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  // Maps the first `size` bytes of `object`, read-only when the object was
  // opened so (see SharedMemoryObject::writable()). False when a view is held
  // already, when the object is shorter than `size` (touching the rest would
  // fault) or the system refuses.
  bool map(const SharedMemoryObject& object, size_t size);
  // True when a view was held and is now gone.
  bool unmap();

  // The view; null when none is held.
  void* data() const { return mData; }

 private:
  void* mData;   // null when no view is held
  size_t mSize;  // of the view held, else 0
};

}  // namespace os
