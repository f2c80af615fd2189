#include "master/MasterSystem.h"

#include "common/StopRequest.h"
#include "common/ToolProcess.h"

namespace tools {

const char kMasterStopRequest[] = "SIGINT or SIGTERM";

void prepareMasterProcess() { installStopHandlers(0); }

}  // namespace tools
