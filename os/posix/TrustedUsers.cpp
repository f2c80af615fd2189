/*
 * Decides whether a uid is trusted, trying root and the effective user before the configured list.
 */
#include "os/posix/TrustedUsers.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace os {
namespace {

constexpr const char* kTrustedUidsVariable = "ORTOLAN_TRUSTED_UIDS";

const std::vector<uint32_t>& listedUids() {
  // Initialised once even when threads race here; later changes to the environment have no effect.
  static const std::vector<uint32_t> uids = [] {
    const char* text = std::getenv(kTrustedUidsVariable);
    return text != nullptr ? parseUidList(text) : std::vector<uint32_t>();
  }();
  return uids;
}

}  // namespace

bool isTrustedUid(uint32_t uid) {
  if (uid == 0 || uid == static_cast<uint32_t>(::geteuid())) return true;
  const std::vector<uint32_t>& listed = listedUids();
  return std::find(listed.begin(), listed.end(), uid) != listed.end();
}

}  // namespace os
