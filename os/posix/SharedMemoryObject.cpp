/*
 * Keeps one descriptor to a named shared-memory object, through which it is sized, read and
 * removed. createOrOpen() has to succeed first: without a descriptor, resizing, describing,
 * reading and removing return false. The creator and the later openers take different paths there,
 * and the result tells the caller which one it was. System calls that a signal interrupts are
 * repeated, so a signal alone does not show up as a failure.
 */
#include "os/posix/SharedMemoryObject.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace os {
namespace {

// An existing object that vanishes between the two opens again and again
// means someone is tampering with the name: give up rather than spin.
constexpr int kMaxObjectOpenAttempts = 16;

int openRetryingInterrupts(const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::shm_open(name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

SharedMemoryObject::SharedMemoryObject() : mFd(-1), mWritable(false) {}

SharedMemoryObject::~SharedMemoryObject() { close(); }

int32_t SharedMemoryObject::createOrOpen(const std::string& name, uint32_t mode) {
  if (mFd >= 0) return -1;
  for (int attempt = 0; attempt < kMaxObjectOpenAttempts; ++attempt) {
    // O_EXCL lets just one of several racing processes create the object; the others get EEXIST
    // and go on to open it.
    int fd = openRetryingInterrupts(name, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode));
    if (fd >= 0) {
      mFd = fd;
      mWritable = true;
      return 0;
    }
    if (errno != EEXIST) return -1;
    fd = openRetryingInterrupts(name, O_RDWR, 0);
    // Set before the read-only attempt below, so a descriptor gained there leaves this false.
    mWritable = fd >= 0;
    // A master's block is writable by its owner alone; reading is enough.
    if (fd < 0 && errno == EACCES) fd = openRetryingInterrupts(name, O_RDONLY, 0);
    if (fd >= 0) {
      mFd = fd;
      return 1;
    }
    if (errno != ENOENT) return -1;
    // Removed between the two opens: try to create it again.
  }
  return -1;
}

bool SharedMemoryObject::resize(uint64_t size) {
  if (mFd < 0) return false;
  int rc;
  do {
    rc = ::ftruncate(mFd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool SharedMemoryObject::describe(uint32_t* ownerUid, uint64_t* size) const {
  struct stat st {};
  if (mFd < 0 || ::fstat(mFd, &st) != 0 || st.st_size < 0) return false;
  if (ownerUid != nullptr) *ownerUid = static_cast<uint32_t>(st.st_uid);
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool SharedMemoryObject::readExactly(void* out, size_t size, uint64_t offset) const {
  if (mFd < 0) return false;
  auto* to = static_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < size) {
    // One read may return less than asked: if 60 of 100 bytes arrive, the next round asks for 40
    // at offset + 60.
    const ssize_t n = ::pread(mFd, to + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the object ends before `size` bytes were read.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool SharedMemoryObject::removeNameIfStillOurs(const std::string& name) const {
  struct stat mine {};
  if (mFd < 0 || ::fstat(mFd, &mine) != 0) return false;
  const int current = openRetryingInterrupts(name, O_RDONLY, 0);
  if (current < 0) return false;
  struct stat theirs {};
  // Device and inode together identify the object, which the name cannot do once it has been
  // removed and created anew.
  const bool same = ::fstat(current, &theirs) == 0 && theirs.st_dev == mine.st_dev &&
                    theirs.st_ino == mine.st_ino;
  ::close(current);
  return same && ::shm_unlink(name.c_str()) == 0;
}

void SharedMemoryObject::close() {
  if (mFd >= 0) {
    ::close(mFd);
    mFd = -1;
    mWritable = false;
  }
}

}  // namespace os
