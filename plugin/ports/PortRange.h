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
// Thread-safe: everything here is constant after construction, and the
// shared values are guarded by the block's mutex. The probe is called
// without that mutex and from any thread that calls GetFreeUDPPort().

#include <cstdint>
#include <functional>
#include <string>

#ifndef _WIN32
#include "os/NamedSharedBlock.h"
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

  // Attaches to the block `blockName` (Windows: opens the mutex of that
  // name) and probes with isUdpPortFree().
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

  // The result of attaching: 0 when this process created or re-initialised
  // the block, 1 when it joined a block in use, -1 when attaching failed.
  int32_t GetAttachResult() const { return mAttachResult; }
  bool IsAvailable() const { return mAttachResult >= 0; }

  // Examines at most kMaxCandidates candidates, moving the shared counter on
  // by one for each, and returns the first that the probe finds free, or
  // kNoFreePort. Also kNoFreePort, without probing, when the block is not
  // available.
  uint16_t GetFreeUDPPort();

 private:
  // Takes the next candidate and advances the shared counter.
  uint16_t NextCandidate();

  const PortProbe mProbe;             // constant after construction
#ifdef _WIN32
  Values* const mValues;  // guarded by the mutex mMutex
  void* mMutex;           // HANDLE; opened in the constructor, closed in the destructor; null on failure
#else
  os::NamedSharedBlock mSharedBlock;  // attached in the constructor, detached in the destructor
  PortBlock* mBlock;                  // inside mSharedBlock, or null; constant after construction
#endif
  int32_t mAttachResult;              // constant after construction
};

}  // namespace Ortolan
}  // namespace Pelvane
