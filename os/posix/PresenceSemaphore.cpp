/*
 * Probes for a named semaphore without creating it; any failed open counts as absent.
 */
#include "os/PresenceSemaphore.h"

#include <fcntl.h>
#include <semaphore.h>

namespace os {

bool presenceExists(const std::string& name) {
  sem_t* semaphore = ::sem_open(name.c_str(), 0);
  if (semaphore == SEM_FAILED) {
    return false;
  }
  ::sem_close(semaphore);
  return true;
}

}  // namespace os
