#pragma once
// A timed sleep that another thread may cut short, for a thread that sleeps
// out an interval most of the time and is only rarely woken early: a sleep
// costs one system call and no lock, which a wait on a condition variable
// with a time-out does not (it takes and gives back a mutex around the
// system call, and the mutex's release after the wait is a second one).
//
// Meant for one sleeping thread. A wake() while nobody sleeps is kept for
// the next sleep, which then returns at once; several count as one, though
// two at the same moment may also end the sleep after it early: the sleeper
// looks at what it waits for, as after a condition variable's wait.
// Thread-safe.

#include <chrono>
#include <cstddef>

namespace os {

class Doze {
 public:
  // Throws std::system_error when the system has no semaphore to give.
  Doze();
  ~Doze();

  Doze(const Doze&) = delete;
  Doze& operator=(const Doze&) = delete;

  // Returns after `timeout`, or earlier after a wake().
  void sleepFor(std::chrono::microseconds timeout);
  // Returns after a wake().
  void sleep();
  void wake();

 private:
  // The system's semaphore, in place: a receiver holds one each.
  static constexpr size_t kNativeBytes = 32;
  alignas(8) unsigned char mNative[kNativeBytes];
};

}  // namespace os
