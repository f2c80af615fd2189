#pragma once
// The machine-wide state of the UDP port range, as it lies in its named
// shared block (os::NamedSharedBlock). Every process that allocates ports
// reads and writes the same block, so this layout is fixed:
//
//   offset  width  field
//        0      2  firstPort  first port of the range
//        2      2  endPort    end of the range, never handed out itself
//        4      2  nextPort   next candidate to hand out
//
// The ports are in host byte order, read and written only while the block's
// lock is held. Any account may shrink or overwrite the block: content
// shorter than the three values counts as not initialised and is written
// afresh, values out of range are clamped (see PortCounter.h).

#include <cstdint>

#include "os/posix/NamedSharedBlock.h"
#include "plugin/ports/PortCounter.h"

namespace Pelvane {
namespace Ortolan {

struct PortBlockValues {
  uint16_t firstPort;
  uint16_t endPort;
  uint16_t nextPort;
};

inline constexpr uint32_t kPortBlockSize = 6;

// The block's initialiser (os::NamedSharedBlock::Initializer): the initial
// values on kPortBlockSize zero-filled bytes.
bool InitPortBlock(void* content);

// The values now in the block; with the lock held. False when the block is
// shorter than they are or cannot be read.
bool ReadPortBlock(const os::NamedSharedBlock& block, PortBlockValues* values);
// Writes the three values; with the lock held. False when the system refuses.
bool WritePortBlock(os::NamedSharedBlock& block, const PortBlockValues& values);

}  // namespace Ortolan
}  // namespace Pelvane
