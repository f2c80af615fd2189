#pragma once
// The listening end of one program's pipe: a Unix-domain stream socket.

#include <sys/types.h>

#include <memory>
#include <string>

#include "Fd.h"
#include "StopEvent.h"

namespace tools {
namespace agent {

// accept() runs on one thread at a time. Constant after construction: all
// fields.
class Listener {
 public:
  // Listens at path, mode 0666. A socket file nobody listens at any more is
  // removed first; a live listener there, or a file of another kind, is an
  // error (null, with the reason in *error).
  static std::unique_ptr<Listener> open(const std::string& path, std::string* error);
  // Stops listening and removes the socket file, unless another one has
  // replaced it since.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next client's connection, non-blocking; an invalid one once stop is
  // set.
  UniqueFd accept(const StopEvent& stop);

 private:
  Listener(UniqueFd fd, std::string path, dev_t device, ino_t inode);

  const UniqueFd mFd;
  const std::string mPath;
  const dev_t mDevice;  // identity of the socket file bound here
  const ino_t mInode;
};

}  // namespace agent
}  // namespace tools
