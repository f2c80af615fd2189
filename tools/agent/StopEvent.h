#pragma once
// The one signal that tells every thread of the agent to finish: once set it
// stays set, and so does what the system waits on (a descriptor poll finds
// readable on POSIX, a manual-reset event on Windows), so any wait that
// includes it returns.

#include <atomic>

#include "Waitable.h"

namespace tools {
namespace agent {

// Thread-safe. The waitable is constant after construction.
class StopEvent {
 public:
  StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // False when the waitable could not be made.
  bool valid() const { return mWaitable.valid(); }
  void set();
  bool isSet() const { return mSet.load(); }
  // For poll (readable once set) or WaitForMultipleObjects (signalled).
  WaitableRef waitable() const { return mWaitable.get(); }

 private:
  UniqueWaitable mWaitable;
  std::atomic<bool> mSet{false};
};

}  // namespace agent
}  // namespace tools
