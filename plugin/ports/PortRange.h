#pragma once
// Hands out UDP port numbers from one range that every process on the
// machine draws from. The range's state starts at 10000 / 20000 / 10000 for
// the first process that attaches, is shared by every process attached to
// it, and starts again from those values once no process is attached any
// more.
//
// POSIX: the state lives in a named shared block (see posix/PortBlock.h),
// read and written, never mapped, under the block's lock. Windows: the three values live in a data section of the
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
// Thread-safe: mProbe, mName and mStore are constant after construction;
// each system's Store guards its own state (posix/, win32/); the shared
// values are guarded by the machine-wide mutex. The probe is called without
// any lock and from any thread that calls GetFreeUDPPort().

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Pelvane {
namespace Ortolan {

class PortRange {
 public:
  // True when nobody uses the UDP port at the moment.
  using PortProbe = std::function<bool(uint16_t port)>;

  // The machine-wide range: "/OrtolanPort" on POSIX systems, "OrtolanPort"
  // on Windows.
  static const char kDefaultBlockName[];
  static constexpr uint32_t kMaxCandidates = 5000;
  static constexpr uint16_t kNoFreePort = 0xFFFF;
  static constexpr uint32_t kLockWaitMs = 1000;

  // Draws from the block `blockName`, attached at first use (Windows: opens
  // the mutex of that name now), and probes with isUdpPortFree().
  explicit PortRange(const std::string& blockName = kDefaultBlockName);
  // As above with another probe; an empty one means isUdpPortFree().
  PortRange(const std::string& blockName, PortProbe probe);
  // Detaches; the last process to detach removes the block (Windows: the
  // system drops the section with the module's last user).
  virtual ~PortRange();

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

  // Where the three values live and the lock that guards them: each
  // system's own (posix/PortRange.cpp, win32/PortRange.cpp).
  class Store;

 protected:
  PortRange(const std::string& name, PortProbe probe, std::unique_ptr<Store> store);

 private:
  const PortProbe mProbe;
  const std::string mName;
  const std::unique_ptr<Store> mStore;
};

}  // namespace Ortolan
}  // namespace Pelvane
