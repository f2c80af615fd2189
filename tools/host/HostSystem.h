#pragma once
// What the host tool does differently per system (posix/, win32/): its
// standard output, how it is asked to stop, and what its help says of both.

#include <cstdint>
#include <cstdio>
#include <string>

namespace tools {
namespace host_system {

// Help texts.
extern const char kDefaultPlugin[];  // where the plug-in is looked for
extern const char kStopRequest[];    // what ends a run early
extern const char kReloadRequest[];  // what a reload request does, or ""
extern const char kRecordHelp[];     // what --record writes

// How long a closing console waits for the run to wind down (Windows).
extern const uint32_t kStopGraceMs;

// Why an option cannot work on this system, or null when it can.
const char* httpRefusal();
const char* unloadPlayingRefusal();

// Sends what the plug-in writes to standard output to standard error, and
// returns a stream of the original standard output for the host's own
// lines (with *terminal: whether that is a terminal), or null when that
// cannot be set up. Lines end in \n alone on every system.
std::FILE* takeStandardOutput(bool* terminal);

// True when the library at path is still loaded after its last unload,
// as far as the system can tell.
bool stillLoaded(const std::string& path);

}  // namespace host_system
}  // namespace tools
