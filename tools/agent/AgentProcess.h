#pragma once
// What the agent says and does differently per system (posix/, win32/):
// where it serves, how it is told to reload, and what its process needs.

namespace tools {
namespace agent {

// Help texts: where and how programs are served, and what "ready" means.
extern const char kServingHelp[];
extern const char kReadyHelp[];

// Why --http cannot work on this system, or null when it can.
const char* httpRefusal();

// Before the first thread: settles how the process's memory is kept for
// hundreds of threads that pass frames to each other.
void tuneMemory();

}  // namespace agent
}  // namespace tools
