#pragma once
// A port range for the tests that hold on either system: its shared state
// made private to the test, and a way to write and read that state as
// another process would. Each system's test file defines makeTestRange().

#include "plugin/ports/PortRange.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace Pelvane {
namespace Ortolan {

struct PortValues {
  uint16_t first;
  uint16_t end;
  uint16_t next;
};

class TestRange {
 public:
  virtual ~TestRange() = default;
  virtual PortRange& range() = 0;
  // Another range drawing from the same state, as a second process would.
  virtual std::unique_ptr<PortRange> another(PortRange::PortProbe probe) = 0;
  // The state as another process leaves it, or sees it, under its mutex.
  virtual void set(const PortValues& values) = 0;
  virtual PortValues get() = 0;
};

// A fresh state (10000 / 20000 / 10000) of the test's own, probed by `probe`.
std::unique_ptr<TestRange> makeTestRange(PortRange::PortProbe probe);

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

}  // namespace Ortolan
}  // namespace Pelvane
