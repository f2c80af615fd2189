#pragma once
// The access that named objects created by this module get: readable and
// writable by every account on the machine.
//
// POSIX: permission bits 0666, applied whatever the creating process's umask.
// Windows: a security descriptor whose access list grants the world (S-1-1-0)
// GENERIC_ALL, in a SECURITY_ATTRIBUTES record for the object's creation.
// Each system builds its record in this object (posix/, win32/).
//
// Immutable after construction; thread-safe.

namespace Pelvane {
namespace Ortolan {

class CEveryoneSecurityAttributes {
 public:
  CEveryoneSecurityAttributes();
  // Frees what the record holds.
  ~CEveryoneSecurityAttributes();

  CEveryoneSecurityAttributes(const CEveryoneSecurityAttributes&) = delete;
  CEveryoneSecurityAttributes& operator=(const CEveryoneSecurityAttributes&) = delete;

  // The system's record for an object created now, as os::NamedMemory takes
  // it, valid while this object lives: a SECURITY_ATTRIBUTES on Windows, the
  // permission bits as a uint32_t elsewhere. Null when building failed; the
  // object then gets the system's default access.
  void* get() const;

 private:
  // Room for the largest record, Windows' SECURITY_ATTRIBUTES followed by
  // its SECURITY_DESCRIPTOR; each backend checks that its record fits.
  static constexpr unsigned kRecordsSize = 16 * sizeof(void*);

  // What the record points to and this object frees (Windows: the access
  // list); may be null. POSIX records own nothing.
  [[maybe_unused]] void* mOwned;
  bool mBuilt;   // the record is complete
  alignas(void*) unsigned char mRecords[kRecordsSize];
};

}  // namespace Ortolan
}  // namespace Pelvane
