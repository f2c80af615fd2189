#include "os/Doze.h"

#include <errno.h>
#include <semaphore.h>
#include <time.h>

#include <system_error>

namespace os {
namespace {

sem_t* dozeSemaphore(unsigned char* storage) { return reinterpret_cast<sem_t*>(storage); }

}  // namespace

Doze::Doze() {
  static_assert(sizeof(sem_t) <= kNativeBytes && alignof(sem_t) <= 8, "the semaphore fits in place");
  if (::sem_init(dozeSemaphore(mNative), 0, 0) != 0) {
    throw std::system_error(errno, std::generic_category(), "sem_init");
  }
}

Doze::~Doze() { ::sem_destroy(dozeSemaphore(mNative)); }

void Doze::sleepFor(std::chrono::microseconds timeout) {
  if (timeout.count() < 0) timeout = std::chrono::microseconds(0);
  // A monotonic deadline: a change of the wall clock neither stretches nor
  // cuts the sleep.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long long nanoseconds = static_cast<long long>(deadline.tv_nsec) + (timeout.count() % 1000000) * 1000;
  deadline.tv_sec += static_cast<time_t>(timeout.count() / 1000000 + nanoseconds / 1000000000);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  while (::sem_clockwait(dozeSemaphore(mNative), CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
  }
}

void Doze::sleep() {
  while (::sem_wait(dozeSemaphore(mNative)) != 0 && errno == EINTR) {
  }
}

void Doze::wake() {
  // Several count as one; two at once may both post, and the second then
  // ends the next sleep early too.
  int value = 0;
  if (::sem_getvalue(dozeSemaphore(mNative), &value) == 0 && value > 0) return;
  ::sem_post(dozeSemaphore(mNative));
}

}  // namespace os
