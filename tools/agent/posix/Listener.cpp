/*
 * Binds a Unix-domain stream socket to a path and hands out its clients one by one. open() clears
 * away a stale socket file, then binds, sets the mode and listens, and records the device and
 * inode of the file it made; the destructor compares them before it unlinks. accept() sleeps in
 * poll on the socket and the stop event together, so setting stop ends the wait.
 */
#include "Listener.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "PathError.h"

namespace tools {
namespace agent {
namespace {

constexpr int kBacklog = 16;
// After an accept failure that does not clear by itself (out of
// descriptors), before the next try.
constexpr int kAcceptRetryMs = 100;

// Refuses a path that would leave no room for the terminating zero, which the memset supplies:
// where sun_path has 108 bytes, 107 characters pass and 108 do not.
bool addressOf(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// True when something accepts connections at address.
bool someoneListens(const sockaddr_un& address) {
  // A live listener sees this probe as a client that connects and hangs up at once.
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid() &&
         ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::unique_ptr<Listener> Listener::open(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!addressOf(path, &address)) {
    *error = "socket path too long or empty: " + path;
    return nullptr;
  }
  struct stat existing {};
  // lstat, not stat: a symbolic link is judged as itself and refused, even when it leads to a
  // socket.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = "not a socket, left alone: " + path;
      return nullptr;
    }
    if (someoneListens(address)) {
      *error = "another agent listens at " + path;
      return nullptr;
    }
    // Left behind by an agent that did not get to clean up.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = describePathError("cannot remove stale socket", path, errno);
      return nullptr;
    }
  }
  // Non-blocking, so that accept4 returns instead of hanging when the client that poll reported
  // has gone.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    *error = describePathError("socket for", path, errno);
    return nullptr;
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = describePathError("cannot bind", path, errno);
    return nullptr;
  }
  // The file exists from bind on, but no Listener owns it yet, so a failure here must unlink it by
  // hand.
  struct stat bound {};
  // Clients of other accounts may connect; the client checks who we are.
  if (::chmod(path.c_str(), 0666) != 0 || ::lstat(path.c_str(), &bound) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    *error = describePathError("cannot listen at", path, errno);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::unique_ptr<Listener>(new Listener(std::move(fd), path, bound.st_dev, bound.st_ino));
}

Listener::Listener(UniqueFd fd, std::string path, dev_t device, ino_t inode)
    : mFd(std::move(fd)), mPath(std::move(path)), mDevice(device), mInode(inode) {}

Listener::~Listener() {
  struct stat now {};
  if (::lstat(mPath.c_str(), &now) == 0 && now.st_dev == mDevice && now.st_ino == mInode) {
    ::unlink(mPath.c_str());
  }
}

UniqueFd Listener::accept(const StopEvent& stop) {
  while (!stop.isSet()) {
    pollfd waits[2] = {{mFd.get(), POLLIN, 0}, {stop.waitable(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) continue;  // EINTR only
    // Stop goes first: a client that arrives at the same moment is not accepted.
    if (waits[1].revents != 0) break;
    if (waits[0].revents == 0) continue;
    UniqueFd client(::accept4(mFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (client.valid()) return client;
    // With any other error, such as EMFILE, the client stays queued and poll would return at once,
    // again and again. The pause waits on stop, so it delays no shutdown.
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
      pollfd pause{stop.waitable(), POLLIN, 0};
      ::poll(&pause, 1, kAcceptRetryMs);
    }
  }
  return UniqueFd();
}

}  // namespace agent
}  // namespace tools
