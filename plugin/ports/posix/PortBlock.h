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

#include "os/posix/ProcessMutex.h"
#include "plugin/ports/PortCounter.h"

namespace Pelvane {
namespace Ortolan {

struct PortBlock {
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

// The block's initialiser (os::NamedSharedBlock::Initializer): sets up the
// mutex and the initial values on zero-filled memory. False when the mutex
// cannot be set up.
bool InitPortBlock(void* memory);

}  // namespace Ortolan
}  // namespace Pelvane
