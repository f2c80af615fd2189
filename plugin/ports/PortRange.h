#pragma once
// Hands out UDP port numbers from one range that every process on the
// machine draws from. The range's state starts at 10000 / 20000 / 10000 for
// the first process that attaches, is shared by every process attached to
// it, and starts again from those values once no process is attached any
// more.
//
// POSIX: the state lives in a named shared block (see PortBlock.h) that also
// holds its mutex. Windows: the three values live in a data section of the
// module that the system shares between all processes that load it, guarded
// by the named mutex of the given name (CreateMutexA, default security, not
// owned); the mutex is opened here and closed at the end.
//
// A candidate is only probed, not reserved: the caller binds it afterwards.
//
// Every account that loads the module may hold the machine-wide lock, so no
// wait on it is unbounded: the block is attached at first use, never while
// the module loads, and an attach or a lock not had within kLockWaitMs
// fails that one call with a record naming the object.
//
// Thread-safe: mProbe and mName are constant after construction; the attach
// runs under mAttachLock, which publishes mBlock; the shared values are
// guarded by the block's mutex. The probe is called without any lock and
// from any thread that calls GetFreeUDPPort().

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#ifndef _WIN32
#include "os/NamedSharedBlock.h"
#include "platform/common/Mutex.h"
#endif

namespace Pelvane {
namespace Ortolan {

struct PortBlock;

class PortRange {
 public:
  // True when nobody uses the UDP port at the moment.
  using PortProbe = std::function<bool(uint16_t port)>;

#ifdef _WIN32
  static constexpr const char* kDefaultBlockName = "OrtolanPort";
#else
  static constexpr const char* kDefaultBlockName = "/OrtolanPort";
#endif
  static constexpr uint32_t kMaxCandidates = 5000;
  static constexpr uint16_t kNoFreePort = 0xFFFF;
  static constexpr uint32_t kLockWaitMs = 1000;

  // Draws from the block `blockName`, attached at first use (Windows: opens
  // the mutex of that name now), and probes with isUdpPortFree().
  explicit PortRange(const std::string& blockName = kDefaultBlockName);
  // As above with another probe; an empty one means isUdpPortFree().
  PortRange(const std::string& blockName, PortProbe probe);
#ifdef _WIN32
  // The three values, in host byte order, guarded by the mutex.
  struct Values {
    uint16_t gFirstPort;
    uint16_t gEndPort;
    uint16_t gNextPort;
  };
  // The module's shared section: what the two constructors above draw from.
  static Values* SharedValues();
  // Draws from `values` instead, guarded by the mutex `mutexName`: a range
  // of its own, e.g. for a test, starting from whatever `values` hold.
  PortRange(const std::string& mutexName, PortProbe probe, Values* values);
#endif
  // Detaches; the last process to detach removes the block (Windows: the
  // system drops the section with the module's last user).
  ~PortRange();

  PortRange(const PortRange&) = delete;
  PortRange& operator=(const PortRange&) = delete;

  // Attaches unless attached already, and returns the result of the attach
  // that succeeded, or of this try: 0 when this process created or
  // re-initialised the block, 1 when it joined a block in use, -1 when
  // attaching failed (tried again at the next call).
  int32_t GetAttachResult();
  bool IsAvailable() { return GetAttachResult() >= 0; }

  // Examines at most kMaxCandidates candidates, moving the shared counter on
  // by one for each, and returns the first that the probe finds free, or
  // kNoFreePort. Also kNoFreePort, without probing, when the block is not
  // available, and when the lock of the values is not had within kLockWaitMs.
  uint16_t GetFreeUDPPort();

 private:
  // Takes the next candidate and advances the shared counter; false, with
  // nothing taken, when the lock was not had in time.
  bool NextCandidate(uint16_t* candidate);

  const PortProbe mProbe;             // constant after construction
  const std::string mName;            // constant after construction
#ifdef _WIN32
  Values* const mValues;  // guarded by the mutex mMutex
  void* mMutex;           // HANDLE; opened in the constructor, closed in the destructor; null on failure
  int32_t mAttachResult;  // constant after construction
#else
  Mutex<std::mutex> mAttachLock;
  os::NamedSharedBlock mSharedBlock GUARDED_BY(mAttachLock);  // detached in the destructor
  std::atomic<PortBlock*> mBlock;  // inside mSharedBlock; null until attached, then constant
  // Written under mAttachLock before mBlock is published, constant after.
  int32_t mAttachResult GUARDED_BY(mAttachLock);
#endif
};

}  // namespace Ortolan
}  // namespace Pelvane
