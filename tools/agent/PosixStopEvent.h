#pragma once
// The one signal that tells every thread of the agent to finish: once set it
// stays set, and its descriptor stays readable, so any poll that includes
// it returns.

#include <atomic>

#include "PosixFd.h"

namespace tools {
namespace agent {

// Thread-safe. mFd is constant after construction.
class StopEvent {
 public:
  StopEvent();
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // False when the event descriptor could not be made.
  bool valid() const { return mFd.valid(); }
  void set();
  bool isSet() const { return mSet.load(); }
  // For poll: readable once set.
  int fd() const { return mFd.get(); }

 private:
  UniqueFd mFd;
  std::atomic<bool> mSet{false};
};

}  // namespace agent
}  // namespace tools
