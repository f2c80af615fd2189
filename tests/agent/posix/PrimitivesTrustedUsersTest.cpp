/*
 * Checks how a comma-separated uid list is parsed and which uids count as trusted. The last test
 * reads the same environment variable it expects the trust decision to follow, so its expectations
 * adapt to the environment and account it runs in.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/posix/TrustedUsers.h"

namespace {

TEST(PrimitivesTrustedUsers, ParsesCommaSeparatedUidsAndSkipsMalformedEntries) {
  // At the upper edge 4294967294 is kept, while 4294967295, which equals (uint32_t)-1, and a
  // 20-digit number are dropped without losing their neighbour.
  const struct {
    const char* text;
    std::vector<uint32_t> uids;
  } cases[] = {
      {"", {}},
      {"1000", {1000}},
      {"1000,1001", {1000, 1001}},
      {" 1000 ,\t1001\t", {1000, 1001}},
      {"1000,,1001,", {1000, 1001}},
      {"abc,12x,-5,+7,1 2,1001", {1001}},
      {"4294967294,4294967295,99999999999999999999", {4294967294u}},
      {"0", {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.uids, os::parseUidList(c.text)) << '"' << c.text << '"';
}

TEST(PrimitivesTrustedUsers, TrustsRootAndTheOwnAccount) {
  EXPECT_TRUE(os::isTrustedUid(0));
  EXPECT_TRUE(os::isTrustedUid(static_cast<uint32_t>(::geteuid())));
}

TEST(PrimitivesTrustedUsers, OtherAccountsOnlyWhenListed) {
  const char* listed = std::getenv("ORTOLAN_TRUSTED_UIDS");
  const std::vector<uint32_t> extra = os::parseUidList(listed != nullptr ? listed : "");
  for (uint32_t uid : {1u, 65534u, 123456u}) {
    // The own account is trusted without being listed, so the list lookup below would give the
    // wrong expectation for it.
    if (uid == static_cast<uint32_t>(::geteuid())) continue;
    const bool expected = std::find(extra.begin(), extra.end(), uid) != extra.end();
    EXPECT_EQ(expected, os::isTrustedUid(uid)) << uid;
  }
}

}  // namespace
