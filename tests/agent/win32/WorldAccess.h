#pragma once
// Checks that a security record, or a live object's, lets the world in and
// no one else: exactly one entry, allowing the world SID.

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

namespace Pelvane {
namespace Ortolan {

inline bool isWorldSid(PSID sid) {
  BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof world;
  return ::CreateWellKnownSid(WinWorldSid, nullptr, world, &size) && ::EqualSid(sid, world);
}

// The access list of `descriptor`: present, not defaulted, one entry
// allowing the world `mask`.
inline void expectWorldOnly(PSECURITY_DESCRIPTOR descriptor, ACCESS_MASK mask) {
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

// The same for the kernel object `object` (opened with READ_CONTROL).
inline void expectObjectWorldOnly(HANDLE object, ACCESS_MASK mask) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            ::GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                              nullptr, &descriptor));
  expectWorldOnly(descriptor, mask);
  ::LocalFree(descriptor);
}

}  // namespace Ortolan
}  // namespace Pelvane
