/*
 * Supplies the master's stop handling and local time on POSIX, through installStopHandlers() and
 * localtime_r().
 */
#include "master/MasterSystem.h"

#include "common/StopRequest.h"

namespace tools {

const char kMasterStopRequest[] = "SIGINT or SIGTERM";

void prepareMasterProcess() { installStopHandlers(0); }

std::tm localTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace tools
