/*
 * Checks the name and opens the file for a recording of raw video, the one kind this system
 * offers; writing is left to RawRecorder.
 */
#include <cerrno>
#include <cstring>

#include "host/Recorder.h"

namespace tools {

// No libavformat here: raw video only.
std::string Recorder::checkName(const std::string& path) {
  return isRawName(path) ? std::string() : "--record writes raw H.264 only on this system (.h264 or .264): " + path;
}

std::unique_ptr<Recorder> Recorder::open(const std::string& path, double seconds, std::string* error) {
  // An existing file is emptied here, before any frame has come.
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<RawRecorder>(file, seconds);
}

}  // namespace tools
