#pragma once
// The presence object of a program: a POSIX named semaphore that exists
// while the agent serves the program.

#include <memory>
#include <string>

namespace tools {
namespace agent {

// Constant after construction.
class PresenceSemaphore {
 public:
  // Creates (or takes over a stale) semaphore `name`, mode 0666. Changes the
  // process's umask for a moment, so call it before any thread is started.
  // Null, with the reason in *error, when it cannot be had.
  static std::unique_ptr<PresenceSemaphore> create(const std::string& name, std::string* error);
  // Closes and removes the name.
  ~PresenceSemaphore();
  PresenceSemaphore(const PresenceSemaphore&) = delete;
  PresenceSemaphore& operator=(const PresenceSemaphore&) = delete;

 private:
  PresenceSemaphore(void* handle, std::string name);

  void* const mHandle;  // sem_t*
  const std::string mName;
};

}  // namespace agent
}  // namespace tools
