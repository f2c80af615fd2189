#include "plugin/ports/PortRange.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Pelvane {
namespace Ortolan {
namespace {

using Values = PortRange::Values;

const Values kInitial = {10000, 20000, 10000};

std::string uniqueMutexName() {
  static std::atomic<int> counter{0};
  return "OrtolanPortTest." + std::to_string(::GetCurrentProcessId()) + "." + std::to_string(counter++);
}

// Records every port it is asked about; ports in `busy` are refused.
class RecordingProbe {
 public:
  explicit RecordingProbe(std::set<uint16_t> busy = {}, bool allBusy = false)
      : mBusy(std::move(busy)), mAllBusy(allBusy) {}

  PortRange::PortProbe probe() {
    return [this](uint16_t port) {
      std::lock_guard<std::mutex> lock(mMutex);
      mProbed.push_back(port);
      return !mAllBusy && mBusy.count(port) == 0;
    };
  }

  std::vector<uint16_t> takeProbed() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<uint16_t> probed;
    probed.swap(mProbed);
    return probed;
  }

 private:
  const std::set<uint16_t> mBusy;
  const bool mAllBusy;
  std::mutex mMutex;
  std::vector<uint16_t> mProbed;  // guarded by mMutex
};

TEST(PortRangeWin32, FreshValuesHandOutFromFirstPortAndWrapBeforeEnd) {
  Values values = kInitial;
  RecordingProbe free;
  PortRange range(uniqueMutexName(), free.probe(), &values);
  ASSERT_EQ(range.GetAttachResult(), 0);
  ASSERT_TRUE(range.IsAvailable());

  for (uint32_t expected = 10000; expected < 20000; ++expected) {
    ASSERT_EQ(range.GetFreeUDPPort(), static_cast<uint16_t>(expected));
  }
  EXPECT_EQ(range.GetFreeUDPPort(), 10000);
  EXPECT_EQ(range.GetFreeUDPPort(), 10001);
  EXPECT_EQ(values.gNextPort, 10002);
}

TEST(PortRangeWin32, BusyPortIsSkippedAndTheNextCallGoesOnAfterIt) {
  Values values = kInitial;
  RecordingProbe probe({10000});
  PortRange range(uniqueMutexName(), probe.probe(), &values);

  EXPECT_EQ(range.GetFreeUDPPort(), 10001);
  EXPECT_EQ(probe.takeProbed(), (std::vector<uint16_t>{10000, 10001}));
  EXPECT_EQ(range.GetFreeUDPPort(), 10002);
  EXPECT_EQ(probe.takeProbed(), (std::vector<uint16_t>{10002}));
}

TEST(PortRangeWin32, AllBusyGivesUpAfterFiveThousandProbesAndLeavesTheCounterThere) {
  Values values = kInitial;
  RecordingProbe busy({}, true);
  PortRange range(uniqueMutexName(), busy.probe(), &values);

  const uint16_t firstProbes[] = {10000, 15000, 10000};
  for (uint16_t first : firstProbes) {
    SCOPED_TRACE(first);
    EXPECT_EQ(range.GetFreeUDPPort(), PortRange::kNoFreePort);
    const std::vector<uint16_t> probed = busy.takeProbed();
    ASSERT_EQ(probed.size(), PortRange::kMaxCandidates);
    for (size_t i = 0; i < probed.size(); ++i) {
      ASSERT_EQ(probed[i], static_cast<uint16_t>(first + i)) << "probe " << i;
    }
  }
}

TEST(PortRangeWin32, RangesOnOneMutexAndOneSetOfValuesShareTheCounter) {
  Values values = kInitial;
  const std::string name = uniqueMutexName();
  RecordingProbe free;
  PortRange first(name, free.probe(), &values);
  PortRange second(name, free.probe(), &values);
  EXPECT_EQ(first.GetAttachResult(), 0);
  EXPECT_EQ(second.GetAttachResult(), 1);
  EXPECT_EQ(first.GetFreeUDPPort(), 10000);
  EXPECT_EQ(second.GetFreeUDPPort(), 10001);
  EXPECT_EQ(first.GetFreeUDPPort(), 10002);
}

TEST(PortRangeWin32, ConcurrentCallersGetDistinctCandidates) {
  Values values = kInitial;
  RecordingProbe free;
  PortRange range(uniqueMutexName(), free.probe(), &values);
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 250;
  std::vector<std::vector<uint16_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&range, &got, t] {
      for (int i = 0; i < kCallsEach; ++i) got[t].push_back(range.GetFreeUDPPort());
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<uint16_t> all;
  for (const auto& ports : got) all.insert(ports.begin(), ports.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kCallsEach));
  EXPECT_EQ(*all.begin(), 10000);
  EXPECT_EQ(*all.rbegin(), 10000 + kThreads * kCallsEach - 1);
}

// Values another process left in the section: what the next three calls
// hand out, and what the section holds afterwards.
TEST(PortRangeWin32, ValuesOutsideTheRangeAreBroughtBackBeforeUse) {
  const struct {
    Values before;
    uint16_t handedOut[3];
    Values after;
  } cases[] = {
      {{5, 7, 5}, {10000, 10001, 10002}, {10000, 20000, 10003}},
      {{0, 0, 0}, {10000, 10001, 10002}, {10000, 20000, 10003}},
      {{10000, 20000, 65535}, {10000, 10001, 10002}, {10000, 20000, 10003}},
      {{15000, 65535, 15000}, {15000, 15001, 15002}, {15000, 20000, 15003}},
      {{15000, 12000, 16000}, {16000, 16001, 16002}, {15000, 20000, 16003}},
      {{12000, 12002, 12001}, {12001, 12000, 12001}, {12000, 12002, 12000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before.gFirstPort << " " << c.before.gEndPort << " "
                                      << c.before.gNextPort);
    Values values = c.before;
    RecordingProbe free;
    PortRange range(uniqueMutexName(), free.probe(), &values);
    for (uint16_t expected : c.handedOut) EXPECT_EQ(range.GetFreeUDPPort(), expected);
    EXPECT_EQ(values.gFirstPort, c.after.gFirstPort);
    EXPECT_EQ(values.gEndPort, c.after.gEndPort);
    EXPECT_EQ(values.gNextPort, c.after.gNextPort);
  }
}

TEST(PortRangeWin32, AMutexAbandonedByItsHolderIsTakenOver) {
  Values values = kInitial;
  const std::string name = uniqueMutexName();
  RecordingProbe free;
  PortRange range(name, free.probe(), &values);
  std::thread([&name] {
    HANDLE mutex = ::OpenMutexA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(nullptr, mutex);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(mutex, 0));
    ::CloseHandle(mutex);
  }).join();  // ends holding it
  EXPECT_EQ(range.GetFreeUDPPort(), 10000);
  // Released again after the take-over: another thread gets it at once.
  std::thread([&name] {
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
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(nullptr, event);
  Values values = kInitial;
  RecordingProbe free;
  PortRange range(name, free.probe(), &values);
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
  const auto offset = static_cast<uintptr_t>(static_cast<const uint8_t*>(address) - base);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (offset >= section->VirtualAddress && offset < section->VirtualAddress + section->Misc.VirtualSize) {
      return section;
    }
  }
  return nullptr;
}

TEST(PortRangeWin32, TheModulesValuesLieInASharedWritableSection) {
  const IMAGE_SECTION_HEADER* section = sectionHolding(::GetModuleHandleA(nullptr), PortRange::SharedValues());
  ASSERT_NE(nullptr, section);
  EXPECT_EQ(0, std::strncmp(reinterpret_cast<const char*>(section->Name), ".shared", 8));
  EXPECT_TRUE(section->Characteristics & IMAGE_SCN_MEM_SHARED);
  EXPECT_TRUE(section->Characteristics & IMAGE_SCN_MEM_WRITE);
}

// Draws nothing: the section is the process test's (PortRangeProcessTest.cpp).
TEST(PortRangeWin32, DefaultRangeOpensTheMutexOrtolanPortAndClosesItAtTheEnd) {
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
    if (opened != nullptr) ::CloseHandle(opened);
  }
  EXPECT_EQ(nullptr, ::OpenMutexA(SYNCHRONIZE, FALSE, "OrtolanPort")) << "closed with the range";
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
