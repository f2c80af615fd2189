/*
 * Gives the host its POSIX side: help texts, refusals that never refuse here, the takeover of
 * standard output and a test for a library still in memory.
 */
#include "host/HostSystem.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

namespace tools {
namespace host_system {

const char kDefaultPlugin[] = "../lib/libortolan.so from the tool's\nfolder, else ../libortolan.so (the build's)";
const char kStopRequest[] = "SIGINT or\nSIGTERM";
const char kReloadRequest[] = "; SIGHUP is ignored";
const uint32_t kStopGraceMs = 0;
const char kRecordHelp[] =
    "record receiver 0's flow: .ts, .mp4 or .mkv with its video\nand audio and "
    "their times, or .h264 for the video frames'\nbytes alone";

const char* httpRefusal() { return nullptr; }

const char* unloadPlayingRefusal() { return nullptr; }

std::FILE* takeStandardOutput(bool* terminal) {
  *terminal = ::isatty(STDOUT_FILENO) == 1;
  const int outFd = ::dup(STDOUT_FILENO);
  std::FILE* out = outFd >= 0 ? ::fdopen(outFd, "w") : nullptr;
  // From here on descriptor 1 leads to standard error, and only the duplicate reaches the original
  // output.
  if (out == nullptr || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (out != nullptr) std::fclose(out);
    return nullptr;
  }
  signal(SIGPIPE, SIG_IGN);
  return out;
}

bool stillLoaded(const std::string& path) {
  // RTLD_NOLOAD loads nothing, but a handle it finds adds a reference, which must be given back.
  void* still = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (still == nullptr) return false;
  ::dlclose(still);
  return true;
}

}  // namespace host_system
}  // namespace tools
