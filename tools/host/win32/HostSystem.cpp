#include "host/HostSystem.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>


namespace tools {
namespace host_system {

const char kDefaultPlugin[] = "ortolan.dll beside the tool, else ..\\ortolan.dll";
const char kStopRequest[] = "Ctrl-C or\nCtrl-Break";
const char kReloadRequest[] = "";
// Time for the run to see the request and wind down.
const uint32_t kStopGraceMs = 4000;
const char kRecordHelp[] = "write receiver 0's video frames to FILE (.h264)";

const char* httpRefusal() { return "--http is not built into the Windows host"; }

// The Windows plug-in stays loaded until the process ends.
const char* unloadPlayingRefusal() {
  return "--unload-playing needs a plug-in that can be unloaded, not so on Windows";
}

std::FILE* takeStandardOutput(bool* terminal) {
  // Binary: lines end in \n alone, as on Linux.
  _setmode(_fileno(stderr), _O_BINARY);
  *terminal = ::_isatty(_fileno(stdout)) != 0;
  std::fflush(stdout);
  const int outFd = ::_dup(_fileno(stdout));
  std::FILE* out = outFd >= 0 ? ::_fdopen(outFd, "wb") : nullptr;
  // The system's standard output handle too, for a writer that takes it
  // from there rather than from the C library.
  if (out == nullptr || ::_dup2(_fileno(stderr), _fileno(stdout)) != 0 ||
      !::SetStdHandle(STD_OUTPUT_HANDLE, ::GetStdHandle(STD_ERROR_HANDLE))) {
    if (out != nullptr) std::fclose(out);
    return nullptr;
  }
  _setmode(_fileno(stdout), _O_BINARY);
  return out;
}

// The loader cannot be asked without loading it again.
bool stillLoaded(const std::string&) { return false; }

}  // namespace host_system
}  // namespace tools
