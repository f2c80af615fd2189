#pragma once
// A named block of memory of the whole machine. A name "Global\X" is the
// shared-memory object "/X" on POSIX and the file mapping "Global\X" on
// Windows (see ObjectNames.h); the system side is os::NamedMemory.
//
// A block this object created (create() returned 0) is readable and
// writable by every account (CEveryoneSecurityAttributes). On POSIX its name
// is removed again at close(), so a block that nobody else opened meanwhile
// disappears with it; on Windows it disappears with its last handle. A block
// found existing is only opened: on POSIX believed only when its owner is a
// trusted account (os::isTrustedUid()), one of any other owner counts as
// missing; on Windows mapped and read read-only.
//
// Lifecycle: create() -> read() or map() -> view() -> unmap() -> close().
// The owner unmaps and closes before the end; the destructor does both for
// an owner that did not, with close()'s effect on the name. A block that
// another process may shrink is read with read(), never through a view: a
// view of a shrunk block faults.
//
// Thread-safe: every operation runs under mLock held exclusively. The
// block's memory itself is guarded by whatever lock its users share (a
// CNamedMutex).

#include <cstdint>
#include <string>

#include "agent/CRWLock.h"
#include "os/NamedMemory.h"

namespace Pelvane {
namespace Ortolan {

class CSharedMemory {
 public:
  CSharedMemory();
  ~CSharedMemory();

  CSharedMemory(const CSharedMemory&) = delete;
  CSharedMemory& operator=(const CSharedMemory&) = delete;

  // 0 when no usable block of that name existed: either none existed and
  // this call created one of `size` bytes, or one existed whose owner is not
  // trusted (then this object holds nothing and close() removes nothing).
  // 1 when a trusted block existed and is now opened. -1 when this object
  // holds a block already, `size` is 0, or the system refused.
  int32_t create(const std::string& name, uint32_t size);

  // Maps the whole size given to create(), for reading and writing (on
  // Windows, and on POSIX where this account may only read it, read-only
  // for a block found existing). False when nothing is
  // held, when the block is shorter than that size (so the view can never
  // fault), or the system refuses. True at once when a view is held already.
  // The view must not be used after the block's creator shrinks it.
  bool map();
  // Copies the first `size` bytes of the block (at most the size given to
  // create()) into `out` without mapping it. False when nothing is held,
  // when the block is shorter than `size` by now (then it counts as
  // missing), or the system refuses.
  bool read(void* out, uint32_t size);
  // True when a view was held and is now gone.
  bool unmap();
  // Unmaps a view still held, closes the block and, on POSIX when this
  // object created it, removes its name unless the name designates another
  // block by now. No effect when nothing is held.
  void close();

  // The mapped view; null when none is held.
  void* view() const;

 private:
  os::NamedMemory mMemory GUARDED_BY(mLock);
  mutable CRWLock mLock;
};

}  // namespace Ortolan
}  // namespace Pelvane
