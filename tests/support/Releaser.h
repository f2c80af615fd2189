#pragma once

namespace testhost {

// A unique_ptr deleter for the counted media objects: the owner's share is
// handed back with Release(), as a host does.
struct Releaser {
  template <typename T>
  void operator()(T* object) const {
    object->Release();
  }
};

}  // namespace testhost
