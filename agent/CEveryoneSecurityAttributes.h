#pragma once
// The access that named objects created by this module get: readable and
// writable by every account on the machine.
//
// POSIX: permission bits 0666, applied whatever the creating process's umask.
// Windows: a security descriptor whose access list grants the world (S-1-1-0)
// GENERIC_ALL, in a SECURITY_ATTRIBUTES record for the object's creation.
//
// Immutable after construction; thread-safe.

#include <cstdint>

namespace Pelvane {
namespace Ortolan {

#ifdef _WIN32

class CEveryoneSecurityAttributes {
 public:
  CEveryoneSecurityAttributes();
  // Frees the access list.
  ~CEveryoneSecurityAttributes();

  CEveryoneSecurityAttributes(const CEveryoneSecurityAttributes&) = delete;
  CEveryoneSecurityAttributes& operator=(const CEveryoneSecurityAttributes&) = delete;

  // The address of the SECURITY_ATTRIBUTES record, valid while this object
  // lives; null when building failed (then the object gets default security).
  void* get() const;

 private:
  // Room for the system's SECURITY_ATTRIBUTES followed by its
  // SECURITY_DESCRIPTOR; the backend checks that they fit.
  static constexpr unsigned kRecordsSize = 16 * sizeof(void*);

  void* mAcl;  // from the process heap; null when building failed; constant after construction
  alignas(void*) unsigned char mRecords[kRecordsSize];  // constant after construction
};

#else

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

#endif

}  // namespace Ortolan
}  // namespace Pelvane
