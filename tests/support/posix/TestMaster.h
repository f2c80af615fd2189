#pragma once
// A stand-in for the master process: it publishes a UDP address in the
// machine-wide block "/masterCommInfoForAgentFileMapping" (18 bytes: IP text
// in 16, port little-endian in 2) under the machine-wide mutex
// "/masterCommInfoForAgentMutex", and receives the entities' notices on a
// UDP socket bound to 127.0.0.1.
//
// The block's name is the same for every process on the machine. Within one
// ctest run the tests that need it take turns through a resource lock (see
// ORTOLAN_MASTER_BLOCK_TESTS in tests/CMakeLists.txt); while a TestMaster
// lives it also holds an exclusive flock on kMasterTestLockFile, which keeps
// separate runs on one machine apart.
// Entities of other tests still read the block and send their notices here,
// so collect() keeps only those of the program asked for.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/MasterProtocol.h"
#include "os/NamedRobustMutex.h"
#include "receiver/ProgramId.h"

namespace Pelvane {
namespace Ortolan {
namespace test {

// The POSIX names of the master's objects.
inline constexpr const char* kMasterBlockName = kMasterBlockPosixName;
inline constexpr const char* kMasterMutexName = kMasterMutexPosixName;
inline constexpr char kMasterTestLockFile[] = "/tmp/ortolan-master-test.lock";
inline constexpr uint32_t kMasterBlockBytes = kMasterBlockSize;

struct Notice {
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
};

class TestMaster {
 public:
  TestMaster() {
    mLockFd = ::open(kMasterTestLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    // Bounded: the other holders are tests of another run that end within
    // seconds; inside a run the resource lock leaves the flock free.
    for (int i = 0; mLockFd >= 0 && i < 15000 && !mLocked; ++i) {
      mLocked = ::flock(mLockFd, LOCK_EX | LOCK_NB) == 0;
      if (!mLocked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mMutexCreated = mMutex.create(kMasterMutexName) >= 0;
    mSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (mSocket >= 0 && ::bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      mPort = ntohs(address.sin_port);
    }
  }

  ~TestMaster() {
    withdraw();
    if (mSocket >= 0) ::close(mSocket);
    if (mLockFd >= 0) ::close(mLockFd);  // drops the flock
  }

  TestMaster(const TestMaster&) = delete;
  TestMaster& operator=(const TestMaster&) = delete;

  // The flock, the mutex and the UDP socket are there.
  bool ready() const { return mLocked && mMutexCreated && mPort != 0; }
  uint16_t port() const { return mPort; }

  // Writes ip (its first 16 bytes, NUL-padded) and port into the block,
  // creating it, while holding the master mutex.
  bool publish(const std::string& ip, uint16_t port) {
    uint8_t block[kMasterBlockBytes] = {};
    std::memcpy(block, ip.data(), ip.size() < 16 ? ip.size() : 16);
    block[16] = static_cast<uint8_t>(port);
    block[17] = static_cast<uint8_t>(port >> 8);
    if (mMutex.lock(os::NamedRobustMutex::kInfinite) != 0) return false;
    bool written = false;
    const int fd = ::shm_open(kMasterBlockName, O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd >= 0) {
      // Readable and writable by every account, as a real master leaves it.
      ::fchmod(fd, 0666);
      written = ::ftruncate(fd, kMasterBlockBytes) == 0 &&
                ::pwrite(fd, block, sizeof block, 0) == static_cast<ssize_t>(sizeof block);
      ::close(fd);
    }
    mPublished = mPublished || fd >= 0;
    mMutex.unlock();
    return written;
  }

  // Publishes this master's own address.
  bool publish() { return publish("127.0.0.1", mPort); }

  // Removes the block again.
  void withdraw() {
    if (!mPublished) return;
    if (mMutex.lock(os::NamedRobustMutex::kInfinite) == 0) {
      ::shm_unlink(kMasterBlockName);
      mMutex.unlock();
    } else {
      ::shm_unlink(kMasterBlockName);
    }
    mPublished = false;
  }

  // The datagrams that name program (its 4 PID bytes at offset 4, its CID
  // at offset 8) received within duration.
  std::vector<Notice> collect(const ProgramId& program, std::chrono::milliseconds duration) {
    std::vector<Notice> found;
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || mSocket < 0) break;
      pollfd p{mSocket, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buffer[512];
      const ssize_t n = ::recv(mSocket, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 12) continue;
      uint8_t id[8];
      program.GetId(id);
      if (std::memcmp(buffer + 4, id, 8) != 0) continue;
      found.push_back({std::vector<uint8_t>(buffer, buffer + n), std::chrono::steady_clock::now()});
    }
    return found;
  }

 private:
  int mLockFd = -1;
  bool mLocked = false;
  os::NamedRobustMutex mMutex;
  bool mMutexCreated = false;
  bool mPublished = false;
  int mSocket = -1;
  uint16_t mPort = 0;
};

}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
