#pragma once
// Which accounts' processes and objects the module believes: root, its own
// effective user, and the users listed in ORTOLAN_TRUSTED_UIDS (numeric
// uids separated by commas). POSIX systems; on Windows accounts are SIDs
// (os/win32/TrustedSids.h).

#include <cstdint>
#include <string>
#include <vector>

namespace os {

// True for uid 0, the process's effective uid and every uid in
// ORTOLAN_TRUSTED_UIDS. The variable is read once per process, at the first
// call; thread-safe. POSIX systems only.
bool isTrustedUid(uint32_t uid);

// The uids of a comma-separated list of decimal numbers. Spaces and tabs
// around an entry are allowed; entries that are empty, not decimal, or out of
// range (including the no-user value 4294967295) are left out.
std::vector<uint32_t> parseUidList(const std::string& text);

}  // namespace os
