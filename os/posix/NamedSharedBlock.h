#pragma once
// A small named file that every process on the machine can attach to by
// name: a few bytes of content, read and written with positioned reads and
// writes, and a lock that excludes every other attachment. The block lives
// while at least one process is attached: the first attacher writes its
// initial content before anyone else can see it, and the last one to detach
// removes the name again.
//
// Nothing of it is ever mapped. Any account may open the object (it is made
// mode 0666), and so shrink, grow or overwrite it under the others' feet; a
// mapping touched past a shrunk end would kill the process. Here a shrunk
// block only makes read() report a short read, and every lock works on a
// block of any size, 0 included.
//
// Protocol (POSIX backend). The name is a POSIX shared-memory object; three
// bytes of it carry open-file-description locks, which the kernel drops when
// the descriptor is closed or its process dies, so a killed process never
// leaves a lock behind. The locks are advisory and take no room in the
// content, which starts at offset 0:
//   byte 0, the guard: held exclusively for the whole of an attach or detach;
//   byte 1, the users: held shared by every attached descriptor;
//   byte 2, the lock: held exclusively by the holder of lock().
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
//      its attachers died: cut it to the initial content's size, write that
//      content, then turn the lock into a shared one. Everyone else is held
//      on the guard meanwhile. Result 0.
//      Failure means others are attached: take the users byte shared. The
//      content is whatever it is now, of whatever size. Result 1.
//   5. Release the guard.
// Detach:
//   1. Take the guard, waiting at most kGuardWaitMs; not had in time, skip
//      to step 3 and leave the name.
//   2. Try to turn the shared users lock into an exclusive one without
//      waiting. Success means this is the last attacher: remove the name.
//   3. Close, which drops all three locks.
// Only a holder of the guard ever removes the name, so the name cannot change
// between step 3 and step 5 of an attach.
//
// Each attach opens its own descriptor, so two blocks of one name in one
// process count as two attachers and exclude each other on the lock. The
// descriptor is closed on exec. A child made by fork without exec shares its
// parent's descriptors and so their locks: until it calls lock() it does not
// count as an attacher of its own, and close() there only closes. Its first
// lock() opens the same object afresh, through /proc/self/fd, as an
// attacher of its own.
//
// Not thread-safe: one thread at a time per object. The lock excludes other
// attachments, not two threads using this one: put an in-process mutex in
// front of it where threads share a block.

#include <cstdint>
#include <functional>
#include <string>

namespace os {

class NamedSharedBlock {
 public:
  // Fills the initial content, handed over zero-filled (null when the size
  // is 0), while the guard is held, so it must not attach to the same name.
  // False makes the attach fail; the name is then removed again for the next
  // attacher. An empty one leaves the content zero-filled.
  using Initializer = std::function<bool(void* content)>;

  // The longest open() and close() wait for the guard.
  static constexpr uint32_t kGuardWaitMs = 1000;
  // A wait for lock() without limit.
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
  // The largest initial content.
  static constexpr uint32_t kMaxSize = 4096;

  NamedSharedBlock();
  // Detaches if attached.
  ~NamedSharedBlock();

  NamedSharedBlock(const NamedSharedBlock&) = delete;
  NamedSharedBlock& operator=(const NamedSharedBlock&) = delete;

  // Attaches to the block `name` ("/" followed by a name without further
  // slashes) whose initial content is `size` bytes (at most kMaxSize; 0 for
  // a block that is only a lock). Returns 0 when this attach created or
  // re-initialised the block (init ran), 1 when the block existed and was in
  // use (init did not run), -1 on failure: this object already holds a
  // block, a bad name or size, a failing initialiser, a guard that another
  // held for kGuardWaitMs, or a refusal of the system.
  int32_t open(const std::string& name, uint32_t size, const Initializer& init);

  // Detaches; the last attacher on the machine removes the name. No effect
  // when not attached. Releases the lock if this object holds it.
  void close();

  bool isOpen() const { return mFd >= 0; }
  // The size of the initial content asked of open(); what the block holds
  // now may differ.
  uint32_t size() const { return mSize; }
  const std::string& name() const { return mName; }

  // Copies `size` bytes from `offset` of the content into `out`. False when
  // fewer are there (someone shrank the block), nothing is attached or the
  // system refuses.
  bool read(void* out, uint32_t size, uint32_t offset) const;
  // Writes `size` bytes at `offset`, growing the block if need be. False
  // when not all were written, nothing is attached or the system refuses.
  bool write(const void* in, uint32_t size, uint32_t offset);

  // Takes the lock byte: 0 once held, -1 when `milliseconds` passed first (0
  // only tries; kInfinite waits without limit), -2 when nothing is attached,
  // a forked copy cannot open the object afresh, or the system fails. The system has no timed wait
  // for these locks, so this polls, backing off to 10 ms. A holder that died
  // has lost the lock already. Held by this object already, it returns 0
  // again; one unlock() releases it.
  int32_t lock(uint32_t milliseconds);
  // Releases the lock byte; no effect when not held.
  void unlock();

 private:
  // All set by open() and cleared by close().
  int mFd;
  uint32_t mSize;
  std::string mName;
  // In a forked copy: opens the object afresh, as an attacher of this
  // process. False when that fails; the copy then stays as it was.
  bool attachForkedCopy();

  int32_t mAttachedPid;  // the process that attached, and so holds the locks
  bool mLocked;          // this object holds the lock byte
};

}  // namespace os
