/*
 * Converts between the three port values and the block's six bytes through a local buffer, so the
 * block is read or written in one call at offset 0.
 */
#include "plugin/ports/posix/PortBlock.h"

#include <cstring>

namespace Pelvane {
namespace Ortolan {
namespace {

// Copying field by field keeps the layout independent of struct padding; on a little-endian host
// 10000 becomes bytes 10 27 in hex.
void encode(const PortBlockValues& values, uint8_t (&bytes)[kPortBlockSize]) {
  std::memcpy(bytes, &values.firstPort, 2);
  std::memcpy(bytes + 2, &values.endPort, 2);
  std::memcpy(bytes + 4, &values.nextPort, 2);
}

}  // namespace

bool InitPortBlock(void* content) {
  uint8_t bytes[kPortBlockSize];
  encode({kInitialFirstPort, kInitialEndPort, kInitialNextPort}, bytes);
  std::memcpy(content, bytes, sizeof bytes);
  return true;
}

bool ReadPortBlock(const os::NamedSharedBlock& block, PortBlockValues* values) {
  uint8_t bytes[kPortBlockSize];
  // Returns before values is touched, so a caller's own contents survive a failed read.
  if (!block.read(bytes, sizeof bytes, 0)) return false;
  std::memcpy(&values->firstPort, bytes, 2);
  std::memcpy(&values->endPort, bytes + 2, 2);
  std::memcpy(&values->nextPort, bytes + 4, 2);
  return true;
}

bool WritePortBlock(os::NamedSharedBlock& block, const PortBlockValues& values) {
  uint8_t bytes[kPortBlockSize];
  encode(values, bytes);
  return block.write(bytes, sizeof bytes, 0);
}

}  // namespace Ortolan
}  // namespace Pelvane
