#include "master/MasterSystem.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "common/StopRequest.h"

namespace tools {

const char kMasterStopRequest[] = "Ctrl-C, Ctrl-Break or the console's closing";

void prepareMasterProcess() {
  // Lines end in \n alone, as on Linux, for the programs that read them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  // Two receive slices and a second: the main loop sees the request and
  // withdraws the block before the process ends.
  installStopHandlers(2 * kMasterPollSliceMs + 1000);
}

std::tm localTime(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

}  // namespace tools
