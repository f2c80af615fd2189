/*
 * Asks a process to reload by sending it SIGHUP.
 */
#include "ReloadRequest.h"

#include <signal.h>

#include <cerrno>
#include <cstring>

namespace tools {
namespace agent {

// kill takes 0 and negative numbers as process groups, so neither may reach it.
bool requestReload(uint32_t pid, std::string* error) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX) || ::kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
    *error = "cannot signal process " + std::to_string(pid) + ": " + std::strerror(pid == 0 ? ESRCH : errno);
    return false;
  }
  return true;
}

}  // namespace agent
}  // namespace tools
