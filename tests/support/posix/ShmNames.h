#pragma once
// Names of POSIX shared-memory objects for tests.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>

namespace testhost {

// "/PREFIX.PID.N": no other test process, nor another call here, has it.
inline std::string uniqueShmName(const char* prefix) {
  static std::atomic<int> counter{0};
  return "/" + std::string(prefix) + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

inline bool shmNameExists(const std::string& name) {
  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace testhost
