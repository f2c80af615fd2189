#include "plugin/ports/PortBlock.h"

namespace Pelvane {
namespace Ortolan {

bool InitPortBlock(void* memory) {
  auto* block = static_cast<PortBlock*>(memory);
  block->gFirstPort = PortBlock::kInitialFirstPort;
  block->gEndPort = PortBlock::kInitialEndPort;
  block->gNextPort = PortBlock::kInitialNextPort;
  return block->mutex.init();
}

}  // namespace Ortolan
}  // namespace Pelvane
