#pragma once
// The machine-wide state of the UDP port range, as it lies in its named
// shared block. Every process that allocates ports maps the same block, so
// this layout is fixed:
//
//   offset  width  field
//        0     64  mutex       the lock of the three values (os::ProcessMutex)
//       64      2  gFirstPort  first port of the range
//       66      2  gEndPort    end of the range, never handed out itself
//       68      2  gNextPort   next candidate to hand out
//       70      2  unused
//
// The ports are in host byte order and guarded by `mutex`.

#include <cstddef>
#include <cstdint>

#include "os/ProcessMutex.h"

namespace Pelvane {
namespace Ortolan {

struct PortBlock {
  static constexpr uint16_t kInitialFirstPort = 10000;
  static constexpr uint16_t kInitialEndPort = 20000;
  static constexpr uint16_t kInitialNextPort = 10000;

  os::ProcessMutex mutex;
  uint16_t gFirstPort;  // guarded by mutex
  uint16_t gEndPort;    // guarded by mutex
  uint16_t gNextPort;   // guarded by mutex
  uint16_t unused;
};

static_assert(offsetof(PortBlock, gFirstPort) == 64, "shared layout");
static_assert(offsetof(PortBlock, gEndPort) == 66, "shared layout");
static_assert(offsetof(PortBlock, gNextPort) == 68, "shared layout");
static_assert(sizeof(PortBlock) == 72, "shared layout");

// Brings values found in the block back into the range before use: a first
// port outside 10000-19999 becomes 10000, an end port not above the first
// or above 20000 becomes 20000, and a next port outside [first, end) becomes
// the first.
void ClampPortValues(uint16_t* firstPort, uint16_t* endPort, uint16_t* nextPort);

// One step of the shared counter, with the values' lock held: clamps the
// three values, moves the next port on by one (back to the first port when
// it reaches the end) and returns the candidate it was at.
uint16_t TakePortCandidate(uint16_t* firstPort, uint16_t* endPort, uint16_t* nextPort);

#ifndef _WIN32
// The block's initialiser (os::NamedSharedBlock::Initializer): sets up the
// mutex and the initial values on zero-filled memory. False when the mutex
// cannot be set up. Windows keeps the values in the module's shared section
// instead (see PortRange.h).
bool InitPortBlock(void* memory);
#endif

}  // namespace Ortolan
}  // namespace Pelvane
