/*
 * Runs the port range on its Windows state, three values in memory guarded by a named mutex.
 * SectionRange gives makeTestRange() private values and a mutex name of its own, so the tests
 * common to both systems leave the module's section alone. The other tests cover what is special
 * to this system: an abandoned mutex, a name already taken by another kind of object, the section
 * that holds the module's values, and the lifetime of the default mutex.
 */
#include "plugin/ports/PortRange.h"
#include "plugin/ports/win32/SectionPortRange.h"

#include "plugin/ports/TestRange.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace Pelvane {
namespace Ortolan {
namespace {

using Values = SectionValues;

const Values kInitial = {10000, 20000, 10000};

// Other processes can see these names, so the process id keeps apart test programs that run at
// once, and the counter the ranges within one program.
std::string uniqueMutexName() {
  static std::atomic<int> counter{0};
  return "OrtolanPortTest." + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(counter++);
}

// The range on a mutex and values of its own; the values are written and read
// under that mutex, as another process would.
class SectionRange final : public TestRange {
 public:
  explicit SectionRange(PortRange::PortProbe probe)
      : mName(uniqueMutexName()), mValues(kInitial), mRange(mName, std::move(probe), &mValues) {}

  PortRange& range() override { return mRange; }
  std::unique_ptr<PortRange> another(PortRange::PortProbe probe) override {
    // The same name and the same values make it a second user of the state. It is given the
    // address of mValues, so it must be gone before this object is.
    return std::make_unique<SectionPortRange>(mName, std::move(probe), &mValues);
  }
  void set(const PortValues& values) override {
    Held held(mName);
    mValues = {values.first, values.end, values.next};
  }
  PortValues get() override {
    Held held(mName);
    // The result is built before the mutex is released, so the three values belong together.
    return {mValues.gFirstPort, mValues.gEndPort, mValues.gNextPort};
  }

 private:
  // The range's mutex, held while it lives.
  class Held {
   public:
    // Opens the mutex and does not create it, so the range must have made it by the time it is
    // constructed: set() is called before the first draw.
    explicit Held(const std::string& name)
        : mMutex(::OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str())) {
      EXPECT_NE(nullptr, mMutex);
      if (mMutex != nullptr) {
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(mMutex, INFINITE));
      }
    }
    ~Held() {
      if (mMutex == nullptr) return;
      ::ReleaseMutex(mMutex);
      ::CloseHandle(mMutex);
    }
    // A copy would release and close the same handle a second time.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    const HANDLE mMutex;
  };

  const std::string mName;
  // Declared before mRange, so the values are initialised before the range gets their address and
  // are destroyed after it.
  Values mValues;
  SectionPortRange mRange;
};

TEST(PortRangeWin32, AMutexAbandonedByItsHolderIsTakenOver) {
  Values values = kInitial;
  const std::string name = uniqueMutexName();
  RecordingProbe free;
  SectionPortRange range(name, free.probe(), &values);
  // A mutex belongs to a thread, so a thread that ends without releasing it is enough to abandon
  // it; no second process is needed. Closing the handle does not release it, and the range's own
  // handle keeps the mutex in existence.
  std::thread([&name] {
    HANDLE mutex = ::OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(mutex, 0));
    ::CloseHandle(mutex);
  }).join();  // ends holding it
  // The wait that takes over an abandoned mutex returns WAIT_ABANDONED, not WAIT_OBJECT_0, but
  // does give ownership. The range has to accept that as a lock and draw as usual.
  EXPECT_EQ(range.GetFreeUDPPort(), 10000);
  // Released again after the take-over: another thread gets it at once.
  std::thread([&name] {
    // It has to be another thread: an owner may take its own mutex again, so a check from this one
    // would pass even if the range had kept it.
    HANDLE mutex = ::OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(mutex, 0));
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
  }).join();
}

TEST(PortRangeWin32, AMutexTheSystemRefusesFindsNoPortWithoutProbing) {
  // The name belongs to an event.
  const std::string name = uniqueMutexName();
  // Events and mutexes share one set of names, so no mutex can be created or opened under this one
  // while the event exists.
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(nullptr, event);
  Values values = kInitial;
  RecordingProbe free;
  SectionPortRange range(name, free.probe(), &values);
  EXPECT_EQ(range.GetAttachResult(), -1);
  EXPECT_FALSE(range.IsAvailable());
  EXPECT_EQ(range.GetFreeUDPPort(), PortRange::kNoFreePort);
  EXPECT_TRUE(free.takeProbed().empty());
  ::CloseHandle(event);
}

// The section of this image that holds `address`, or null.
const IMAGE_SECTION_HEADER* sectionHolding(HMODULE module, const void* address) {
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  // An address below the base turns into a huge unsigned offset, which lies in no section.
  const auto offset = static_cast<uintptr_t>(static_cast<const uint8_t*>(address) - base);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    // Section addresses are relative to the module's base and the end is exclusive: a section at
    // 0x3000 with size 0x20 holds the offsets 0x3000 to 0x301F.
    if (offset >= section->VirtualAddress && offset < section->VirtualAddress + section->Misc.VirtualSize) {
      return section;
    }
  }
  return nullptr;
}

TEST(PortRangeWin32, TheModulesValuesLieInASharedWritableSection) {
  const IMAGE_SECTION_HEADER* section = sectionHolding(::GetModuleHandleA(nullptr), ModulePortValues());
  ASSERT_NE(nullptr, section);
  EXPECT_EQ(0, std::strncmp(reinterpret_cast<const char*>(section->Name), ".shared", 8));
  EXPECT_TRUE(section->Characteristics & IMAGE_SCN_MEM_SHARED);
  EXPECT_TRUE(section->Characteristics & IMAGE_SCN_MEM_WRITE);
}

// Draws nothing: the section is the process test's (PortRangeProcessTest.cpp).
TEST(PortRangeWin32, DefaultRangeOpensTheMutexOrtolanPortAndClosesItAtTheEnd) {
  // A named mutex lasts as long as any handle to it is open. If another process has one, closing
  // the range cannot make the name disappear, and the last check would say nothing.
  HANDLE before = ::OpenMutexA(SYNCHRONIZE, FALSE, "OrtolanPort");
  if (before != nullptr) {
    ::CloseHandle(before);
    GTEST_SKIP() << "another process of the machine holds OrtolanPort";
  }
  {
    PortRange range;
    EXPECT_EQ(range.GetAttachResult(), 0);
    HANDLE opened = ::OpenMutexA(SYNCHRONIZE, FALSE, "OrtolanPort");
    EXPECT_NE(nullptr, opened);
    // Left open, this handle would itself keep the mutex in existence past the range, and the
    // check after the block would fail.
    if (opened != nullptr) ::CloseHandle(opened);
  }
  EXPECT_EQ(nullptr, ::OpenMutexA(SYNCHRONIZE, FALSE, "OrtolanPort")) << "closed with the range";
}

}  // namespace

// Stands outside the unnamed namespace because the tests in another source file link to it.
std::unique_ptr<TestRange> makeTestRange(PortRange::PortProbe probe) {
  return std::make_unique<SectionRange>(std::move(probe));
}

}  // namespace Ortolan
}  // namespace Pelvane
