#pragma once
// A named block of memory of the whole machine, as the agent link's
// CSharedMemory uses it: created when missing, else opened, then read or
// mapped.
//
// POSIX: the shared-memory object "/X". A block created here is made
// readable and writable by every account whatever the umask, and its name is
// removed again at close() unless it designates another block by now. A block
// found existing counts only when its owner is a trusted account
// (os::isTrustedUid()). read() copies with a positioned read, so a block
// that another process shrinks cannot fault.
// Windows: a file mapping backed by the paging file, "Global\X" machine-wide.
// It lives while some process holds it open. An existing block is opened
// for reading alone (FILE_MAP_READ), so a DACL that grants others only that
// suffices; only a missing one is created, and mapped with all access.
//
// Not thread-safe: one thread at a time, the object must outlive its calls.

#include <cstdint>
#include <memory>
#include <string>

namespace os {

class NamedMemory {
 public:
  NamedMemory();
  // As close().
  ~NamedMemory();

  NamedMemory(const NamedMemory&) = delete;
  NamedMemory& operator=(const NamedMemory&) = delete;

  // `everyone` is the system's security record for a block created now, as
  // the agent link's CEveryoneSecurityAttributes::get() yields it, or null
  // when it could not be built: then a new block is the account's alone
  // (POSIX) or gets default security (Windows).
  //
  // 0 when no usable block of that name existed: this call created one of
  // `size` bytes, or (POSIX) it found one of an untrusted owner and holds
  // nothing. 1 when a block existed and is now opened. -1 when this object
  // holds a block already, `size` is 0, or the system refused.
  int32_t create(const std::string& name, uint32_t size, const void* everyone);

  bool isOpen() const;

  // Maps the size given to create(). False when nothing is held, when the
  // block is shorter than that size, or the system refuses; true at once
  // when a view is held already. POSIX: read and write, or read-only for a
  // block found existing that this account may only read. Windows: all
  // access for a block created here, read-only for one found existing.
  bool map();
  // Copies the first `size` bytes (at most the size given to create()) into
  // `out`. False when nothing is held, the block is shorter than `size`, or
  // the system refuses.
  bool read(void* out, uint32_t size);
  // True when a view was held and is now gone.
  bool unmap();
  // Unmaps a view still held and closes the block (for POSIX see above).
  // No effect when nothing is held.
  void close();

  // The mapped view; null when none is held.
  void* view() const;

 private:
  struct State;                   // the backend's
  std::unique_ptr<State> mState;  // null while nothing is held
};

}  // namespace os
