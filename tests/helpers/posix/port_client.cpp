// A process that draws ports from a shared port range, driven by a test over
// its standard input, one command a line:
//   attach        attach to the range; answers "attached <result>"
//   next          answers the next free port, as GetFreeUDPPort() returns it
//   lock-and-die  takes the range's lock, answers "locked", then kills itself
//   exit          detaches; answers "bye" and ends with status 0
// Anything else answers "error". End of input ends the process like "exit".
//
// Usage: port_client <block name>
// Every port counts as free, so that the answers do not depend on what else
// runs on the machine.

#include <signal.h>

#include <iostream>
#include <memory>
#include <string>

#include "os/posix/NamedSharedBlock.h"
#include "plugin/ports/posix/PortBlock.h"
#include "plugin/ports/PortRange.h"

using Pelvane::Ortolan::InitPortBlock;
using Pelvane::Ortolan::kPortBlockSize;
using Pelvane::Ortolan::PortRange;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: port_client <block name>\n";
    return 2;
  }
  const std::string blockName = argv[1];
  const PortRange::PortProbe allFree = [](uint16_t) { return true; };

  std::unique_ptr<PortRange> range;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "attach" && !range) {
      range = std::make_unique<PortRange>(blockName, allFree);
      std::cout << "attached " << range->GetAttachResult() << std::endl;
    } else if (command == "next" && range) {
      std::cout << range->GetFreeUDPPort() << std::endl;
    } else if (command == "lock-and-die") {
      // An attachment of its own, so that the range's state stays untouched.
      os::NamedSharedBlock block;
      if (block.open(blockName, kPortBlockSize, &InitPortBlock) < 0 ||
          block.lock(os::NamedSharedBlock::kInfinite) != 0) {
        std::cout << "error" << std::endl;
        continue;
      }
      std::cout << "locked" << std::endl;
      ::raise(SIGKILL);
    } else if (command == "exit") {
      break;
    } else {
      std::cout << "error" << std::endl;
    }
  }
  range.reset();
  std::cout << "bye" << std::endl;
  return 0;
}
