/*
 * Checks a named block of shared memory from both sides. create() yields 0 to the one who makes
 * the block, 1 to those who open it and -1 on failure. The maker maps it for writing, while an
 * opener gets a read-only view or copies the content out with read(). Several tests make the block
 * with plain system calls, to set access rights or a size that the class would not choose.
 */
#include "agent/CSharedMemory.h"

#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "agent/win32/WorldAccess.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// 16 bytes of address text and 2 bytes of port.
constexpr uint32_t kBlockSize = 18;

std::string uniqueName() {
  static std::atomic<int> counter{0};
  return "Global\\OrtolanTest.Shm." + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(counter++);
}

// The master's block as it writes it: IP text in 16 bytes, port little-endian.
const uint8_t kContent[kBlockSize] = {'1', '0', '.', '1', '.', '2', '.', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0x34, 0x12};

// Returns 0 when the query fails; no page protection has that value, so the comparisons in the
// tests then fail too.
DWORD protectionOf(const void* view) {
  MEMORY_BASIC_INFORMATION info{};
  if (::VirtualQuery(view, &info, sizeof info) != sizeof info) return 0;
  return info.Protect;
}

TEST(CSharedMemoryWin32, FirstCreateMakesTheBlockAndLaterOnesOpenIt) {
  const std::string name = uniqueName();
  CSharedMemory creator;
  EXPECT_EQ(0, creator.create(name, kBlockSize));
  EXPECT_EQ(-1, creator.create(name, kBlockSize));
  CSharedMemory opener;
  EXPECT_EQ(1, opener.create(name, kBlockSize));
  // An object that already holds a block refuses another, even under a new name.
  EXPECT_EQ(-1, opener.create(uniqueName(), kBlockSize));

  CSharedMemory empty;
  EXPECT_EQ(-1, empty.create(uniqueName(), 0));
}

TEST(CSharedMemoryWin32, ACreatedBlockGrantsTheWorldAccess) {
  const std::string name = uniqueName();
  CSharedMemory creator;
  ASSERT_EQ(0, creator.create(name, kBlockSize));
  // READ_CONTROL is the right needed to read the object's security descriptor, which the helper
  // inspects.
  HANDLE mapping = ::OpenFileMappingA(READ_CONTROL, FALSE, name.c_str());
  ASSERT_NE(nullptr, mapping);
  expectObjectWorldOnly(mapping, SECTION_MAP_READ | SECTION_MAP_WRITE);
  ::CloseHandle(mapping);
}

TEST(CSharedMemoryWin32, TheBlockLivesWhileSomeoneHoldsIt) {
  const std::string name = uniqueName();
  CSharedMemory creator;
  ASSERT_EQ(0, creator.create(name, kBlockSize));
  {
    CSharedMemory opener;
    ASSERT_EQ(1, opener.create(name, kBlockSize));
    // The name stays valid while any handle is open, so the block outlives its maker as long as
    // the opener has it.
    creator.close();
    EXPECT_EQ(nullptr, creator.view());
    EXPECT_FALSE(creator.map());
    CSharedMemory third;
    EXPECT_EQ(1, third.create(name, kBlockSize)) << "the opener still holds it";
  }
  // The inner scope has closed the last two handles, so the same name now makes a fresh block and
  // yields 0 instead of 1.
  CSharedMemory again;
  EXPECT_EQ(0, again.create(name, kBlockSize)) << "gone with its last holder";
}

TEST(CSharedMemoryWin32, AnOpenerReadsWhatTheCreatorWroteAndMapsItReadOnly) {
  const std::string name = uniqueName();
  CSharedMemory creator;
  ASSERT_EQ(0, creator.create(name, kBlockSize));
  ASSERT_TRUE(creator.map());
  ASSERT_NE(nullptr, creator.view());
  EXPECT_TRUE(creator.map()) << "a second map keeps the view";
  EXPECT_EQ(static_cast<DWORD>(PAGE_READWRITE), protectionOf(creator.view()));
  std::memcpy(creator.view(), kContent, sizeof kContent);

  CSharedMemory opener;
  ASSERT_EQ(1, opener.create(name, kBlockSize));
  uint8_t copy[kBlockSize] = {};
  // No map() came before, so read() has to set up a view for itself and remove it again.
  ASSERT_TRUE(opener.read(copy, sizeof copy));
  EXPECT_EQ(0, std::memcmp(copy, kContent, sizeof copy));
  EXPECT_EQ(nullptr, opener.view()) << "read() leaves no view behind";

  ASSERT_TRUE(opener.map());
  EXPECT_EQ(static_cast<DWORD>(PAGE_READONLY), protectionOf(opener.view()));
  EXPECT_EQ(0, std::memcmp(opener.view(), kContent, sizeof kContent));
  // The view is the block itself, not a copy.
  static_cast<uint8_t*>(creator.view())[16] = 0x56;
  // Byte 16 is the first port byte. The change shows through the opener's view although that was
  // mapped before the write.
  EXPECT_EQ(0x56, static_cast<const uint8_t*>(opener.view())[16]);
  std::memset(copy, 0, sizeof copy);
  ASSERT_TRUE(opener.read(copy, sizeof copy)) << "read() with a view held";
  EXPECT_EQ(0x56, copy[16]);

  EXPECT_TRUE(opener.unmap());
  EXPECT_EQ(nullptr, opener.view());
  // A second unmap() has no view left to remove and reports that.
  EXPECT_FALSE(opener.unmap());
  EXPECT_TRUE(creator.unmap());
}

// A master running as a service lets others only read its block (or
// grants them FILE_MAP_READ alone): the block is read all the same. Wine
// enforces these DACLs as Windows does; a read/write open is refused.
TEST(CSharedMemoryWin32, ABlockOthersMayOnlyReadIsRead) {
  // Both strings grant Everyone (WD) one right: GR is generic read, and 0x4 is the bare right to
  // map for reading.
  for (const char* sddl : {"D:(A;;GR;;;WD)", "D:(A;;0x4;;;WD)"}) {
    SCOPED_TRACE(sddl);
    const std::string name = uniqueName();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // The system copies the descriptor into the new object, so it can be freed right afterwards.
    HANDLE master = ::CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, kBlockSize, name.c_str());
    ::LocalFree(descriptor);
    ASSERT_NE(nullptr, master) << ::GetLastError();
    // The handle from the creation carries full access whatever the access list says, so the
    // master can write where others may not.
    void* written = ::MapViewOfFile(master, FILE_MAP_WRITE, 0, 0, kBlockSize);
    ASSERT_NE(nullptr, written);
    std::memcpy(written, kContent, sizeof kContent);
    // Confirms the premise: if a writable open succeeded, the reads below would not show that a
    // read-only right is enough.
    EXPECT_EQ(nullptr, ::OpenFileMappingA(FILE_MAP_WRITE, FALSE, name.c_str())) << "the DACL is not enforced";

    CSharedMemory reader;
    ASSERT_EQ(1, reader.create(name, kBlockSize));
    uint8_t copy[kBlockSize] = {};
    ASSERT_TRUE(reader.read(copy, sizeof copy));
    EXPECT_EQ(0, std::memcmp(copy, kContent, sizeof copy));
    ASSERT_TRUE(reader.map());
    EXPECT_EQ(0, std::memcmp(reader.view(), kContent, sizeof kContent));
    EXPECT_TRUE(reader.unmap());
    reader.close();
    ::UnmapViewOfFile(written);
    ::CloseHandle(master);
  }
}

TEST(CSharedMemoryWin32, ReadAndMapRefuseWhatIsNotThere) {
  CSharedMemory nothing;
  uint8_t copy[kBlockSize] = {};
  EXPECT_FALSE(nothing.read(copy, sizeof copy));
  EXPECT_FALSE(nothing.map());
  EXPECT_FALSE(nothing.unmap());
  EXPECT_EQ(nullptr, nothing.view());

  CSharedMemory memory;
  ASSERT_EQ(0, memory.create(uniqueName(), kBlockSize));
  EXPECT_FALSE(memory.read(copy, 0));
  uint8_t more[kBlockSize + 1] = {};
  // 19 bytes are asked of a block created with 18.
  EXPECT_FALSE(memory.read(more, sizeof more)) << "more than the size given to create()";
  EXPECT_TRUE(memory.read(copy, sizeof copy));
}

// Wine's ntdll exports wine_get_version and the one of Windows does not, so finding that function
// tells them apart.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Windows refuses a view longer than the section. Wine maps whole pages, so
// the bytes past the section read as zeros; neither can fault.
TEST(CSharedMemoryWin32, ABlockShorterThanAskedIsNeitherMappedNorRead) {
  const std::string name = uniqueName();
  HANDLE small = ::CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, name.c_str());
  ASSERT_NE(nullptr, small);
  CSharedMemory memory;
  // Opening succeeds although the block has 4 bytes and 18 are asked for; the difference shows
  // only when it is mapped.
  ASSERT_EQ(1, memory.create(name, kBlockSize));
  uint8_t copy[kBlockSize];
  // The filling differs from zero, so the zeros checked below must come from the read and not from
  // the buffer's earlier content.
  std::memset(copy, 0xAA, sizeof copy);
  if (underWine()) {
    ASSERT_TRUE(memory.read(copy, sizeof copy));
    for (uint8_t byte : copy) EXPECT_EQ(0, byte);
  } else {
    EXPECT_FALSE(memory.read(copy, sizeof copy));
    EXPECT_FALSE(memory.map());
    EXPECT_EQ(nullptr, memory.view());
  }
  memory.close();
  ::CloseHandle(small);
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
