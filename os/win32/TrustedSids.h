#pragma once
// Which accounts' processes the module believes on Windows: its own user,
// SYSTEM (S-1-5-18), and the SIDs listed in ORTOLAN_TRUSTED_SIDS ("S-1-..."
// texts separated by commas). Windows only.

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

// True for this process's user, SYSTEM, and every SID in `listed`.
bool isTrustedSid(PSID sid, const std::vector<SidBytes>& listed);

// As above, with the SIDs of ORTOLAN_TRUSTED_SIDS, read once per process at
// the first call; thread-safe.
bool isTrustedSid(PSID sid);

}  // namespace win32
}  // namespace os
