#pragma once
// The one signal that tells every thread of the agent to finish: once set it
// stays set, and so does the descriptor poll waits on (readable once set), so
// any wait that includes it returns.

#include <atomic>

#include "Fd.h"

namespace tools {
namespace agent {

// Thread-safe. The descriptor is constant after construction.
class StopEvent {
 public:
  StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // False when the descriptor could not be made.
  bool valid() const { return mWaitable.valid(); }
  void set();
  bool isSet() const { return mSet.load(); }
  // For poll: readable once set.
  int fd() const { return mWaitable.get(); }

 private:
  UniqueFd mWaitable;
  std::atomic<bool> mSet{false};
};

}  // namespace agent
}  // namespace tools
