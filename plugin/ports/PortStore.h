#pragma once
// What a PortRange draws from, one kind per system: a named shared block
// and its lock (posix/), or the module's shared section and a
// named mutex (win32/).

#include <cstdint>
#include <string>

#include "plugin/ports/PortRange.h"

namespace Pelvane {
namespace Ortolan {

// Thread-safe.
class PortRange::Store {
 public:
  virtual ~Store() = default;
  // As PortRange::GetAttachResult(); name is the range's.
  virtual int32_t Attach(const std::string& name) = 0;
  // After a successful Attach: takes the next candidate and advances the
  // shared counter; false, with nothing taken, when the lock was not had
  // within waitMs.
  virtual bool NextCandidate(uint32_t waitMs, uint16_t* candidate) = 0;
};

}  // namespace Ortolan
}  // namespace Pelvane
