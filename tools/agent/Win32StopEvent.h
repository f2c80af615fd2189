#pragma once
// The one signal that tells every thread of the agent to finish: a
// manual-reset event, so once set every wait that includes it returns.

#include <atomic>

#include "Win32Handle.h"

namespace tools {
namespace agent {

// Thread-safe. mEvent is constant after construction.
class StopEvent {
 public:
  StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // False when the event could not be made.
  bool valid() const { return mEvent.valid(); }
  void set();
  bool isSet() const { return mSet.load(); }
  // For WaitForMultipleObjects: signalled once set.
  HANDLE handle() const { return mEvent.get(); }

 private:
  UniqueHandle mEvent;
  std::atomic<bool> mSet{false};
};

}  // namespace agent
}  // namespace tools
