/*
 * Holds the Windows wording of the agent's help, ready and refusal texts, and a memory hook that
 * does nothing here.
 */
#include "AgentProcess.h"

namespace tools {
namespace agent {

// Backslashes are doubled for the compiler; the user reads \\.\Pipe\NAMElistenPipeName.
const char kServingHelp[] =
    "Serves each program on the named pipe \\\\.\\Pipe\\NAMElistenPipeName and holds its\n"
    "presence event NAMECondition while it runs; a second agent of a program is\n"
    "refused. Every connection gets the program's profile, then its frames. A live\n"
    "input (any libavformat URL or a file) is opened once per program and shared by\n"
    "its connections, which start at the last key frame; it is retried with backoff\n"
    "when lost. Setting the event ortolan-agent-reload-PID (--reload PID) re-reads\n"
    "the config file.\n";
const char kReadyHelp[] = "every pipe waits and every presence event is held";

// The same words AgentHttp::start() reports, so change both together.
const char* httpRefusal() { return "--http is not built into the Windows agent"; }

// The system heap needs no settling.
void tuneMemory() {}

}  // namespace agent
}  // namespace tools
