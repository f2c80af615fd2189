#pragma once
// The one signal that tells every thread of the agent to finish: once set it
// stays set, and so does its manual-reset event, so any wait that includes
// it returns.

#include <atomic>

#include "Handle.h"

namespace tools {
namespace agent {

// Thread-safe. The event is constant after construction.
class StopEvent {
 public:
  StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // False when the event could not be made.
  bool valid() const { return mWaitable.valid(); }
  void set();
  bool isSet() const { return mSet.load(); }
  // For WaitForMultipleObjects: signalled once set.
  HANDLE handle() const { return mWaitable.get(); }

 private:
  UniqueHandle mWaitable;
  std::atomic<bool> mSet{false};
};

}  // namespace agent
}  // namespace tools
