#pragma once
// The presence of a program: a file beside its socket on which the agent
// holds a write lock of its open file description while it serves. The
// lock ends with the agent however it ends, so a killed agent counts as
// gone at once although its file stays.

#include <sys/types.h>

#include <memory>
#include <string>

#include "Fd.h"

namespace tools {
namespace agent {

// Constant after construction.
class PresenceFile {
 public:
  // Creates the file at path, or takes over one whose lock nobody holds any
  // more, locks it and leaves it mode 0644 whatever the umask: readers of
  // other accounts may test the lock, only this one may hold it. Refuses
  // (null, with the reason in *error) while another agent holds the lock,
  // and leaves a file of another kind alone.
  static std::unique_ptr<PresenceFile> create(const std::string& path, std::string* error);
  // Removes the file unless another one has replaced it since, then lets
  // the lock go.
  ~PresenceFile();
  PresenceFile(const PresenceFile&) = delete;
  PresenceFile& operator=(const PresenceFile&) = delete;

 private:
  PresenceFile(UniqueFd fd, std::string path, dev_t device, ino_t inode);

  const UniqueFd mFd;
  const std::string mPath;
  const dev_t mDevice;  // identity of the locked file
  const ino_t mInode;
};

}  // namespace agent
}  // namespace tools
