#include "agent/CEveryoneSecurityAttributes.h"

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <string>

namespace Pelvane {
namespace Ortolan {
namespace {

bool isWorldSid(PSID sid) {
  BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof world;
  return ::CreateWellKnownSid(WinWorldSid, nullptr, world, &size) && ::EqualSid(sid, world);
}

// The access list of `descriptor`: present, not defaulted, one entry
// allowing the world `mask`.
void expectWorldOnly(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK mask) {
  BOOL present = FALSE;
  BOOL defaulted = TRUE;
  PACL acl = nullptr;
  ASSERT_TRUE(::GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted));
  EXPECT_TRUE(present);
  EXPECT_FALSE(defaulted);
  ASSERT_NE(nullptr, acl);
  ASSERT_EQ(1, acl->AceCount);
  void* entry = nullptr;
  ASSERT_TRUE(::GetAce(acl, 0, &entry));
  const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
  EXPECT_EQ(ACCESS_ALLOWED_ACE_TYPE, allowed->Header.AceType);
  // Windows maps GENERIC_ALL to the object's own rights when it makes the
  // object; Wine keeps the generic right as given.
  EXPECT_TRUE((allowed->Mask & mask) == mask || allowed->Mask == GENERIC_ALL) << std::hex << allowed->Mask;
  EXPECT_TRUE(isWorldSid(const_cast<DWORD*>(&allowed->SidStart)));
}

TEST(CEveryoneSecurityAttributesWin32, BuildsOneAllowedEntryForTheWorldWithAllAccess) {
  const CEveryoneSecurityAttributes everyone;
  auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(everyone.get());
  ASSERT_NE(nullptr, attributes);
  EXPECT_EQ(sizeof(SECURITY_ATTRIBUTES), attributes->nLength);
  EXPECT_FALSE(attributes->bInheritHandle);
  ASSERT_NE(nullptr, attributes->lpSecurityDescriptor);
  EXPECT_TRUE(::IsValidSecurityDescriptor(attributes->lpSecurityDescriptor));
  expectWorldOnly(attributes->lpSecurityDescriptor, GENERIC_ALL);
  EXPECT_EQ(everyone.get(), everyone.get()) << "one record for the object's life";
}

TEST(CEveryoneSecurityAttributesWin32, AnObjectMadeWithThemGrantsTheWorldAccess) {
  const CEveryoneSecurityAttributes everyone;
  const std::string name = "OrtolanTest.Everyone." + std::to_string(::GetCurrentProcessId());
  HANDLE mutex = ::CreateMutexA(static_cast<SECURITY_ATTRIBUTES*>(everyone.get()), FALSE, name.c_str());
  ASSERT_NE(nullptr, mutex);
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL acl = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            ::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                              nullptr, &descriptor));
  // The system turns GENERIC_ALL into the object's own rights.
  expectWorldOnly(descriptor, SYNCHRONIZE);
  ::LocalFree(descriptor);
  ::CloseHandle(mutex);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
