// Whose pipe servers the module believes on Windows: its own user, SYSTEM
// and the SIDs listed for it.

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

TEST(TrustedSidTest, OwnUserSystemAndListedAreTrusted) {
  SidBytes own;
  ASSERT_TRUE(os::win32::processUserSid(::GetCurrentProcess(), &own));
  const SidBytes system = sidOf("S-1-5-18");
  const SidBytes administrators = sidOf("S-1-5-32-544");
  const SidBytes stranger = sidOf("S-1-5-21-1111-2222-3333-4444");
  ASSERT_FALSE(system.empty());
  ASSERT_FALSE(administrators.empty());
  ASSERT_FALSE(stranger.empty());
  const std::vector<SidBytes> listed = {stranger};
  auto trusted = [](const SidBytes& sid, const std::vector<SidBytes>& list) {
    return os::win32::isTrustedSid(const_cast<uint8_t*>(sid.data()), list);
  };
  EXPECT_TRUE(trusted(own, {}));
  EXPECT_TRUE(trusted(system, {}));
  EXPECT_FALSE(trusted(administrators, {}));
  EXPECT_FALSE(trusted(stranger, {}));
  EXPECT_TRUE(trusted(stranger, listed));
  EXPECT_FALSE(trusted(administrators, listed));
  EXPECT_FALSE(os::win32::isTrustedSid(nullptr, listed));
}

}  // namespace
