/*
 * Wraps a named semaphore whose existence, not its count, carries the meaning: create() opens it
 * and hands the handle to an object that closes and unlinks the name when destroyed.
 */
#include "PosixSemaphore.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/stat.h>

#include <cstring>

namespace tools {
namespace agent {
namespace {

// The requested mode is otherwise narrowed by the umask, and semaphores have
// no fchmod.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : mPrevious(::umask(mask)) {}
  ~ScopedUmask() { ::umask(mPrevious); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  const mode_t mPrevious;
};

}  // namespace

std::unique_ptr<PresenceSemaphore> PresenceSemaphore::create(const std::string& name, std::string* error) {
  sem_t* handle = SEM_FAILED;
  {
    // The inner block ends the zero umask right after sem_open, so files created later get the
    // process's usual mask again.
    ScopedUmask open(0);
    // Without O_EXCL an existing name is opened as it is; the mode and the count of 0 apply only
    // to a new semaphore.
    handle = ::sem_open(name.c_str(), O_CREAT, 0666, 0);
  }
  if (handle == SEM_FAILED) {
    *error = "cannot create semaphore " + name + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<PresenceSemaphore>(new PresenceSemaphore(handle, name));
}

PresenceSemaphore::PresenceSemaphore(void* handle, std::string name) : mHandle(handle), mName(std::move(name)) {}

PresenceSemaphore::~PresenceSemaphore() {
  ::sem_close(static_cast<sem_t*>(mHandle));
  ::sem_unlink(mName.c_str());
}

}  // namespace agent
}  // namespace tools
