#include "AgentProcess.h"

#include <malloc.h>

namespace tools {
namespace agent {

const char kServingHelp[] =
    "Serves each program on a Unix-domain socket in $ORTOLAN_PIPE_DIR (default /tmp) and\n"
    "holds a lock on its presence file NAMECondition there while it runs; a second agent\n"
    "of a program in the same directory is refused. Every connection gets the program's\n"
    "profile, then its frames. A live input (any libavformat URL or a file) is opened\n"
    "once per program and shared by its connections, which start at the last key frame;\n"
    "it is retried with backoff when lost. SIGHUP (or --reload PID) re-reads the config\n"
    "file.\n";
const char kReadyHelp[] = "every socket listens and every presence file is locked";

const char* httpRefusal() { return nullptr; }

// Frame messages come and go all the time on hundreds of threads: a few
// shared arenas keep the memory they leave behind small.
void tuneMemory() { mallopt(M_ARENA_MAX, 4); }

}  // namespace agent
}  // namespace tools
