/*
 * Checks a local path and prepares it as an input: a regular file goes on under its own path, a
 * FIFO is opened here and named "pipe:N" after its descriptor, which the destructor closes.
 */
#include "LocalInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools {
namespace agent {

std::unique_ptr<LocalInput> LocalInput::open(const std::string& path, std::string* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (S_ISREG(info.st_mode)) return std::unique_ptr<LocalInput>(new LocalInput(path, true, -1));
  if (!S_ISFIFO(info.st_mode)) {
    *error = "neither a file nor a FIFO: " + path;
    return nullptr;
  }
  // O_NONBLOCK lets this return at once; otherwise it would wait until a writer opens the FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<LocalInput>(new LocalInput("pipe:" + std::to_string(fd), false, fd));
}

LocalInput::~LocalInput() {
  if (mFd >= 0) ::close(mFd);
}

}  // namespace agent
}  // namespace tools
