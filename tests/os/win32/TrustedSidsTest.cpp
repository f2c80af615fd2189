// Whose pipes the module believes on Windows: its own user, LocalSystem,
// Administrators and the SIDs listed for it. The decision over the owner
// SIDs a pipe may carry is tested here as it stands, since Wine lets any
// process name any owner and gives pipes made without security none.

#include "os/win32/TrustedSids.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <string>
#include <vector>

namespace {

using os::win32::SidBytes;

SidBytes sidOf(const char* text) {
  const std::vector<SidBytes> parsed = os::win32::parseSidList(text);
  return parsed.size() == 1 ? parsed[0] : SidBytes();
}

std::string textOf(const SidBytes& sid) {
  char* text = nullptr;
  if (sid.empty() || !::ConvertSidToStringSidA(const_cast<uint8_t*>(sid.data()), &text)) return "";
  const std::string result(text);
  ::LocalFree(text);
  return result;
}

TEST(SidListTest, ReadsValidEntriesAndLeavesOutTheRest) {
  struct Case {
    const char* text;
    std::vector<std::string> sids;
  };
  const Case cases[] = {
      {"", {}},
      {"S-1-5-18", {"S-1-5-18"}},
      {" S-1-5-32-544 ,\tS-1-5-21-1-2-3-1001\t", {"S-1-5-32-544", "S-1-5-21-1-2-3-1001"}},
      {"S-1-5-18,,S-1-1-0,", {"S-1-5-18", "S-1-1-0"}},
      {"1001,S-1-x,users,S-1-5-19", {"S-1-5-19"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const SidBytes& sid : os::win32::parseSidList(c.text)) got.push_back(textOf(sid));
    EXPECT_EQ(got, c.sids) << c.text;
  }
}

TEST(TrustedSidTest, OwnAccountSystemAdministratorsAndListedAreTrusted) {
  SidBytes own;
  ASSERT_TRUE(os::win32::processUserSid(::GetCurrentProcess(), &own));
  const SidBytes stranger = sidOf("S-1-5-21-1111-2222-3333-4444");
  ASSERT_FALSE(stranger.empty());
  struct Case {
    SidBytes sid;
    bool trustedAlone;   // with nothing listed
    bool trustedListed;  // with the stranger listed
  };
  const Case cases[] = {
      {own, true, true},
      {sidOf("S-1-5-18"), true, true},       // LocalSystem: services' default account
      {sidOf("S-1-5-32-544"), true, true},   // owner of what an elevated administrator makes
      {sidOf("S-1-5-19"), false, false},     // LocalService: only when listed
      {sidOf("S-1-5-20"), false, false},     // NetworkService
      {sidOf("S-1-1-0"), false, false},      // Everyone owns nothing of a trusted account's
      {sidOf("S-1-5-32-545"), false, false}, // Users
      {stranger, false, true},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.sid.empty());
    SCOPED_TRACE(textOf(c.sid));
    PSID sid = const_cast<uint8_t*>(c.sid.data());
    EXPECT_EQ(os::win32::isTrustedSid(sid, {}), c.trustedAlone);
    EXPECT_EQ(os::win32::isTrustedSid(sid, {stranger}), c.trustedListed);
  }
  EXPECT_FALSE(os::win32::isTrustedSid(nullptr, {stranger}));
}

TEST(TrustedSidTest, SidTextRoundTrips) {
  EXPECT_EQ(os::win32::sidText(sidOf("S-1-5-21-1111-2222-3333-4444")), "S-1-5-21-1111-2222-3333-4444");
  EXPECT_EQ(os::win32::sidText(SidBytes()), "?");
}

}  // namespace
