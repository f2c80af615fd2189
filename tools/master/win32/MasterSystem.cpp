#include "master/MasterSystem.h"

#include "common/StopRequest.h"
#include "common/ToolProcess.h"

namespace tools {

const char kMasterStopRequest[] = "Ctrl-C, Ctrl-Break or the console's closing";

void prepareMasterProcess() {
  useBareLineEnds();
  // Two receive slices and a second: the main loop sees the request and
  // withdraws the block before the process ends.
  installStopHandlers(2 * kMasterPollSliceMs + 1000);
}

}  // namespace tools
