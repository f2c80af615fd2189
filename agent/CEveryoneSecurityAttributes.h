#pragma once
// The access that named objects created by this module get: readable and
// writable by every account on the machine, whatever the creating process's
// umask.
//
// Immutable after construction; thread-safe.

#include <cstdint>

namespace Pelvane {
namespace Ortolan {

struct ObjectSecurityAttributes {
  uint32_t length;  // sizeof(ObjectSecurityAttributes)
  uint32_t mode;    // permission bits: 0666
};

class CEveryoneSecurityAttributes {
 public:
  static constexpr uint32_t kEveryoneMode = 0666;

  CEveryoneSecurityAttributes();
  ~CEveryoneSecurityAttributes();

  CEveryoneSecurityAttributes(const CEveryoneSecurityAttributes&) = delete;
  CEveryoneSecurityAttributes& operator=(const CEveryoneSecurityAttributes&) = delete;

  // The attributes; null when they could not be built (never on POSIX).
  const ObjectSecurityAttributes* get() const;

  // Gives the object open on `fd` exactly these permission bits, undoing
  // the umask's narrowing of a newly created object. False when the system
  // refuses, e.g. for an object of another account.
  bool applyTo(int fd) const;

 private:
  const ObjectSecurityAttributes mAttributes;  // constant after construction
};

}  // namespace Ortolan
}  // namespace Pelvane
