#include "plugin/ports/posix/PortBlock.h"

namespace Pelvane {
namespace Ortolan {

bool InitPortBlock(void* memory) {
  auto* block = static_cast<PortBlock*>(memory);
  block->gFirstPort = kInitialFirstPort;
  block->gEndPort = kInitialEndPort;
  block->gNextPort = kInitialNextPort;
  return block->mutex.init();
}

}  // namespace Ortolan
}  // namespace Pelvane
