/*
 * Checks the security attributes that open an object to every account: first the structure itself,
 * then a real mutex created with it. The shared helpers in WorldAccess.h inspect the access list
 * in both cases.
 */
#include "agent/CEveryoneSecurityAttributes.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "agent/win32/WorldAccess.h"

namespace Pelvane {
namespace Ortolan {
namespace {

TEST(CEveryoneSecurityAttributesWin32, BuildsOneAllowedEntryForTheWorldWithAllAccess) {
  const CEveryoneSecurityAttributes everyone;
  auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(everyone.get());
  ASSERT_NE(nullptr, attributes);
  EXPECT_EQ(sizeof(SECURITY_ATTRIBUTES), attributes->nLength);
  EXPECT_FALSE(attributes->bInheritHandle);
  ASSERT_NE(nullptr, attributes->lpSecurityDescriptor);
  EXPECT_TRUE(::IsValidSecurityDescriptor(attributes->lpSecurityDescriptor));
  // The descriptor still carries the generic right here, because mapping to specific rights
  // happens when an object is created with it.
  expectWorldOnly(attributes->lpSecurityDescriptor, GENERIC_ALL);
  EXPECT_EQ(everyone.get(), everyone.get()) << "one record for the object's life";
}

TEST(CEveryoneSecurityAttributesWin32, AnObjectMadeWithThemGrantsTheWorldAccess) {
  const CEveryoneSecurityAttributes everyone;
  // The process id keeps test runs that overlap from opening each other's mutex.
  const std::string name = "OrtolanTest.Everyone." + std::to_string(::GetCurrentProcessId());
  HANDLE mutex = ::CreateMutexA(static_cast<SECURITY_ATTRIBUTES*>(everyone.get()), FALSE, name.c_str());
  ASSERT_NE(nullptr, mutex);
  // The system turns GENERIC_ALL into the object's own rights.
  expectObjectWorldOnly(mutex, SYNCHRONIZE);
  ::CloseHandle(mutex);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
