#include "os/LogFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>

namespace os {

bool isSameFile(std::FILE* stream, const char* path) {
  struct stat open {};
  struct stat named {};
  if (::fstat(::fileno(stream), &open) != 0) return true;  // nothing better to do than go on
  if (::stat(path, &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

bool standardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  uintmax_t device = 0;
  uintmax_t inode = 0;
  if (stream == nullptr || std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
  struct stat err {};
  // A child of the service whose standard error went elsewhere keeps the
  // variable: only the stream itself counts.
  return ::fstat(STDERR_FILENO, &err) == 0 && static_cast<uintmax_t>(err.st_dev) == device &&
         static_cast<uintmax_t>(err.st_ino) == inode;
}

}  // namespace os
