#pragma once
// A named shared-memory object of the machine ("/" followed by a name
// without further slashes), held open through its descriptor. The name
// outlives the descriptor until someone removes it.
//
// Not thread-safe: one thread at a time, the object must outlive its calls.

#include <cstddef>
#include <cstdint>
#include <string>

namespace os {

class SharedMemoryObject {
 public:
  SharedMemoryObject();
  // Closes; never removes the name.
  ~SharedMemoryObject();

  SharedMemoryObject(const SharedMemoryObject&) = delete;
  SharedMemoryObject& operator=(const SharedMemoryObject&) = delete;

  // Opens `name` for reading and writing. 0 when no object of that name
  // existed and this call created it (empty, with the permission bits `mode`
  // narrowed by the umask), 1 when an existing one was opened, -1 when this
  // object is open already or the system refused. An existing object this
  // account may only read is opened read-only (still 1; see writable()).
  int32_t createOrOpen(const std::string& name, uint32_t mode);

  bool isOpen() const { return mFd >= 0; }
  // False when opened read-only.
  bool writable() const { return mWritable; }
  // The descriptor; -1 when closed. Stays owned by this object.
  int fd() const { return mFd; }

  bool resize(uint64_t size);
  // The owner's uid and the size in bytes; false when the system refuses.
  bool describe(uint32_t* ownerUid, uint64_t* size) const;

  // Copies `size` bytes from `offset` into `out` with a positioned read, so
  // that an object shrunk by someone else meanwhile cannot fault. False when
  // fewer bytes are there (a short read) or the system refuses.
  bool readExactly(void* out, size_t size, uint64_t offset) const;

  // Removes `name` when it still designates this object, so that an object
  // someone made under the same name meanwhile stays. True when removed.
  bool removeNameIfStillOurs(const std::string& name) const;

  void close();

 private:
  int mFd;          // -1 when closed
  bool mWritable;   // how mFd was opened
};

}  // namespace os
