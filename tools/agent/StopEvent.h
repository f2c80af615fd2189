#pragma once
// The one signal that tells every thread of the agent to finish: once set it
// stays set, and so does what the system waits on (a readable descriptor on
// POSIX, a manual-reset event on Windows), so any wait that includes it
// returns.

#include <atomic>

#ifdef _WIN32
#include "Win32Handle.h"
#else
#include "PosixFd.h"
#endif

namespace tools {
namespace agent {

// Thread-safe. The descriptor or event is constant after construction.
class StopEvent {
 public:
  StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // False when the descriptor or event could not be made.
  bool valid() const { return mWaitable.valid(); }
  void set();
  bool isSet() const { return mSet.load(); }
#ifdef _WIN32
  // For WaitForMultipleObjects: signalled once set.
  HANDLE handle() const { return mWaitable.get(); }
#else
  // For poll: readable once set.
  int fd() const { return mWaitable.get(); }
#endif

 private:
#ifdef _WIN32
  UniqueHandle mWaitable;
#else
  UniqueFd mWaitable;
#endif
  std::atomic<bool> mSet{false};
};

}  // namespace agent
}  // namespace tools
