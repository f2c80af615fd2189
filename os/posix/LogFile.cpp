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

namespace {

bool isJournal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  uintmax_t device = 0;
  uintmax_t inode = 0;
  if (stream == nullptr || std::sscanf(stream, "%" SCNuMAX ":%" SCNuMAX, &device, &inode) != 2) return false;
  struct stat info {};
  // A child of the service whose output went elsewhere keeps the variable:
  // only the stream itself counts.
  return ::fstat(fd, &info) == 0 && static_cast<uintmax_t>(info.st_dev) == device &&
         static_cast<uintmax_t>(info.st_ino) == inode;
}

}  // namespace

bool standardErrorIsJournal() { return isJournal(STDERR_FILENO); }

bool standardOutputIsJournal() { return isJournal(STDOUT_FILENO); }

}  // namespace os
