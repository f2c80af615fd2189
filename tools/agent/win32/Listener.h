#pragma once
// The listening end of one program's pipe: instances of a message-mode,
// outbound named pipe, one per client, with always one more waiting for the
// next client.

#include <memory>
#include <string>

#include "Handle.h"
#include "StopEvent.h"

namespace tools {
namespace agent {

// accept() runs on one thread at a time; mPath and mConnected are constant
// after construction, mNext belongs to accept().
class Listener {
 public:
  // Creates the pipe's first instance. A pipe of that name held by anyone
  // else is an error (null, with the reason in *error).
  static std::unique_ptr<Listener> open(const std::string& path, std::string* error);
  ~Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The next client's connection, opened for overlapped writes; an invalid
  // one once stop is set.
  UniqueHandle accept(const StopEvent& stop);

 private:
  Listener(std::string path, UniqueHandle first, UniqueHandle connected);

  const std::string mPath;
  UniqueHandle mNext;       // the instance the next client connects to; may be none after a failure
  UniqueHandle mConnected;  // manual-reset event of the overlapped connect
};

}  // namespace agent
}  // namespace tools
