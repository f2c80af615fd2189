#pragma once
// Windows: the range's three values live in a data section of the module
// that the system shares between every process that loads it, guarded by a
// named mutex (CreateMutexA, default security, not owned), opened with the
// range and closed with it.

#include <cstdint>
#include <string>

#include "plugin/ports/PortRange.h"

namespace Pelvane {
namespace Ortolan {

// The three values, in host byte order, guarded by the mutex.
struct SectionValues {
  uint16_t gFirstPort;
  uint16_t gEndPort;
  uint16_t gNextPort;
};

// The module's shared section: what a plain PortRange draws from.
SectionValues* ModulePortValues();

// A range over values of one's own (a test's), starting from whatever they
// hold, guarded by the mutex `mutexName`.
class SectionPortRange : public PortRange {
 public:
  SectionPortRange(const std::string& mutexName, PortProbe probe, SectionValues* values);
};

}  // namespace Ortolan
}  // namespace Pelvane
