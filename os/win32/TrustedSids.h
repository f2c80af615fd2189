#pragma once
// Which accounts the module believes on Windows: its own user (and the
// default owner of its objects, the same account or a group it may give
// them, such as Administrators when elevated), LocalSystem
// (S-1-5-18), the local Administrators group (S-1-5-32-544, the owner of
// what an elevated administrator creates), and the SIDs listed in
// ORTOLAN_TRUSTED_SIDS ("S-1-..." texts separated by commas). Windows only.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace os {
namespace win32 {

// A SID kept by value.
using SidBytes = std::vector<uint8_t>;

// The SIDs of a comma-separated list of SID texts. Spaces and tabs around an
// entry are allowed; entries the system cannot read as a SID are left out.
std::vector<SidBytes> parseSidList(const std::string& text);

// The user SID of the token of `process` (which needs query access). False
// when the system refuses.
bool processUserSid(HANDLE process, SidBytes* sid);

// The owner SID of a kernel object, asked of a handle that has READ_CONTROL
// (as GENERIC_READ does): ERROR_SUCCESS, ERROR_INVALID_OWNER for an object
// without an owner (Windows gives every named pipe one; Wine does not when
// its creator gave no security), or the system's error.
DWORD objectOwnerSid(HANDLE object, SidBytes* sid);

// "S-1-..."; "?" when the system cannot write it.
std::string sidText(const SidBytes& sid);

// True for this process's user, LocalSystem, Administrators, and every SID
// in `listed`.
bool isTrustedSid(PSID sid, const std::vector<SidBytes>& listed);

// As above, with the SIDs of ORTOLAN_TRUSTED_SIDS, read once per process at
// the first call; thread-safe.
bool isTrustedSid(PSID sid);

}  // namespace win32
}  // namespace os
