#pragma once
// The block through which the plug-in finds this master: the shared-memory
// object "/masterCommInfoForAgentFileMapping", 18 bytes (IPv4 text in 16,
// NUL-terminated, then the UDP port as u16 little-endian), written under the
// machine-wide mutex "/masterCommInfoForAgentMutex". The block is writable
// by this master's account alone and readable by every account; the mutex,
// which the plug-ins lock too, is readable and writable by every account.
//
// A living master holds an exclusive flock on its block's descriptor. A
// block of this account found existing whose flock can be taken was left
// behind by a master that died: it is taken over. One whose flock is held
// belongs to a master that still runs: publish() refuses. A block of another
// account, or a mutex of an account the plug-ins do not trust (see
// os/posix/TrustedUsers.h), is never used: a master running as root removes it and
// makes its own, any other master refuses and names the owner.
//
// On Windows the block is the file mapping
// "Global\masterCommInfoForAgentFileMapping" and the mutex
// "Global\masterCommInfoForAgentMutex", the block with a DACL that lets
// every account read it and nobody write it but through this master's own
// handle, the mutex with one that gives every account all access. A mapping lives only while a handle to it is open, so
// a master that dies takes its block along and leaves nothing to take over:
// one found existing under the mutex belongs to a master that runs.
//
// Not thread-safe: one thread at a time.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "agent/MasterProtocol.h"
#include "media/WireBytes.h"


namespace tools {

class MasterBlock {
 public:
  static constexpr uint32_t kSize = Pelvane::Ortolan::kMasterBlockSize;

  // The block's bytes for ip (cut to 15 characters, NUL-terminated) and port.
  static void encode(const std::string& ip, uint16_t port, uint8_t (&bytes)[kSize]) {
    std::memset(bytes, 0, kSize);
    std::memcpy(bytes, ip.data(), ip.size() < 15 ? ip.size() : 15);
    Pelvane::Ortolan::wire::StoreU16(bytes + Pelvane::Ortolan::kMasterBlockPortOffset, port);
  }

  enum class Result { kCreated, kTakenOver, kBusy, kFailed };

  MasterBlock();
  // Withdraws.
  ~MasterBlock();

  MasterBlock(const MasterBlock&) = delete;
  MasterBlock& operator=(const MasterBlock&) = delete;

  // Creates the mutex and the block (or takes over a stale block) and writes
  // ip and port into it while holding the mutex. On kBusy and kFailed,
  // *error says why and nothing is left behind. Never kTakenOver on Windows.
  Result publish(const std::string& ip, uint16_t port, std::string* error);

  // The system's names of the block and its mutex.
  static const char* blockName();
  static const char* mutexName();

  // Removes the block's name, unless it designates another block by now, and
  // detaches from the mutex, whose name goes with its last user. No effect
  // when nothing was published. (Windows: clears the block, for a reader that
  // may hold it open still, and closes it.)
  void withdraw();

 private:
  // Each system's handles (posix/, win32/).
  struct State;
  const std::unique_ptr<State> mState;
};

}  // namespace tools
