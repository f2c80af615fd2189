#pragma once
// A fixed-size block of memory that every process on the machine can attach
// to by name. The block lives while at least one process is attached: the
// first attacher finds it zero-filled and initialises it before anyone else
// can see it, and the last one to detach removes the name again.
//
// Protocol (POSIX backend). The name is a POSIX shared-memory object; two
// bytes of it carry open-file-description locks, which the kernel drops when
// the descriptor is closed or its process dies, so a killed process never
// leaves a lock behind:
//   byte 0, the guard: held exclusively for the whole of an attach or detach;
//   byte 1, the users: held shared by every attached descriptor.
// Attach:
//   1. Open the object, creating it if needed, and make it readable and
//      writable by every account (mode 0666 whatever the umask).
//   2. Take the guard, waiting at most kGuardWaitMs: any account may hold it,
//      so a longer wait would let it hold up every attacher. Not had in time,
//      the attach fails.
//   3. Check that the name still designates the object just opened: a last
//      detacher may have removed it meanwhile. If not, close and start again
//      (a bounded number of times).
//   4. Try to take the users byte exclusively without waiting. Success means
//      nobody is attached, either because the object is new or because all
//      its attachers died: size it, map it, zero it, run the initialiser, then
//      turn the lock into a shared one. Everyone else is held on the guard
//      meanwhile. Result 0.
//      Failure means others are attached: take the users byte shared, check
//      the size and map it. Result 1.
//   5. Release the guard.
// Detach:
//   1. Take the guard, waiting at most kGuardWaitMs; not had in time, skip
//      to step 3 and leave the name.
//   2. Try to turn the shared users lock into an exclusive one without
//      waiting. Success means this is the last attacher: remove the name.
//   3. Unmap and close, which drops both locks.
// Only a holder of the guard ever removes the name, so the name cannot change
// between step 3 and step 5 of an attach.
//
// Each attach opens its own descriptor, so two blocks of one name in one
// process count as two attachers. The descriptor is closed on exec. A child
// made by fork without exec shares its parent's descriptors and so their
// locks: there close() only unmaps, and the child does not count as an
// attacher of its own.
//
// Not thread-safe: open() and close() of one object need external
// synchronisation. The memory itself is guarded by whatever its users put in
// it (see ProcessMutex).

#include <cstdint>
#include <functional>
#include <string>

namespace os {

class NamedSharedBlock {
 public:
  // Runs on a zero-filled block while the guard is held, so it must not
  // attach to the same name. False makes the attach fail; the block then
  // stays uninitialised for the next attacher. An empty one leaves the block
  // zero-filled.
  using Initializer = std::function<bool(void* memory)>;

  // The longest open() and close() wait for the guard.
  static constexpr uint32_t kGuardWaitMs = 1000;

  NamedSharedBlock();
  // Detaches if attached.
  ~NamedSharedBlock();

  NamedSharedBlock(const NamedSharedBlock&) = delete;
  NamedSharedBlock& operator=(const NamedSharedBlock&) = delete;

  // Attaches to the block `name` ("/" followed by a name without further
  // slashes) of `size` bytes. Returns 0 when this attach created or
  // re-initialised the block (init ran), 1 when the block existed and was in
  // use (init did not run), -1 on failure: this object already holds a
  // block, a bad name or size, a block in use with a different size, a
  // failing initialiser, a guard that another held for kGuardWaitMs, or a
  // refusal of the system.
  int32_t open(const std::string& name, uint32_t size, const Initializer& init);

  // Detaches; the last attacher on the machine removes the name. No effect
  // when not attached. The caller must not hold a lock that lives in the
  // block.
  void close();

  bool isOpen() const { return mMemory != nullptr; }
  // The mapped block; null when not attached.
  void* data() const { return mMemory; }
  uint32_t size() const { return mSize; }
  const std::string& name() const { return mName; }

 private:
  // All set by open() and cleared by close().
  int mFd;
  void* mMemory;
  uint32_t mSize;
  std::string mName;
  int32_t mAttachedPid;  // the process that attached, and so holds the locks
};

}  // namespace os
