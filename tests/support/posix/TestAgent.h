#pragma once
// A stand-in for the local streaming agent: a Unix-socket server in a
// private directory that the entity under test is pointed at through
// ORTOLAN_PIPE_DIR, writing pipe messages a test builds byte by byte; and a
// recording channel that keeps a copy of whatever the entity delivers.
//
//   TestAgent agent;                        // sets ORTOLAN_PIPE_DIR
//   ProgramId program = UniqueProgram();
//   agent.listen(program);
//   ... start an entity for program ...
//   agent.waitForConnections(1, 2s);
//   agent.send(FrameMessage({{1, 2, 3}, 90000, 0, 1, 1}));
//
// Every wait is bounded; the destructor stops the accept thread, closes every
// socket and removes the socket file, the presence file and the directory.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/AgentNames.h"
#include "channel/IChannelDataArrived.h"
#include "iptv/IFrame.h"
#include "iptv/IProgram.h"
#include "os/posix/UniqueFd.h"
#include "receiver/ProgramId.h"
#include "support/LogRecorder.h"
#include "support/Scratch.h"

namespace Pelvane {
namespace Ortolan {
namespace test {

// A program no other test, in this process or another, uses at the same
// time: the PID spells this process's id, the CID counts up.
inline ProgramId UniqueProgram() {
  static std::atomic<uint32_t> counter{1};
  return ProgramId(testhost::UniquePidText(), counter.fetch_add(1));
}

inline std::string DisplayNameOf(const ProgramId& program) {
  return AgentDisplayName(program.GetId(), program.GetCID());
}

inline std::string PipeNameOf(const ProgramId& program) { return AgentPipeName(DisplayNameOf(program)); }

inline std::string EventNameOf(const ProgramId& program) { return AgentEventName(DisplayNameOf(program)); }

// Every record of the agent link starts with "频道 " and the display name.
inline LogRecorder::Predicate AgentRecord(const std::string& format, const ProgramId& program) {
  const std::string start = std::string(u8"频道 ") + DisplayNameOf(program) + " ";
  return [format, start](const LogRecord& record) {
    return record.format == format && record.text.compare(0, start.size(), start) == 0;
  };
}

using testhost::TempDir;

class TestAgent {
 public:
  // exportDirectory: point ORTOLAN_PIPE_DIR of this process at the directory.
  explicit TestAgent(bool exportDirectory = true) : mExported(exportDirectory) {
    if (mExported) ::setenv("ORTOLAN_PIPE_DIR", mDir.path().c_str(), 1);
  }
  ~TestAgent() {
    stop();
    removePresence();
    if (mExported) ::unsetenv("ORTOLAN_PIPE_DIR");
  }
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  const std::string& directory() const { return mDir.path(); }
  std::string socketPath(const std::string& pipeName) const { return AgentPipePath(mDir.path(), pipeName); }
  std::string presencePath(const ProgramId& program) const {
    return AgentPresencePath(mDir.path(), EventNameOf(program));
  }

  // Listens on the pipe of program (or of a raw pipe name) and accepts every
  // connection on a thread; the newest connection is the one written to.
  bool listen(const ProgramId& program) { return listen(PipeNameOf(program)); }
  bool listen(const std::string& pipeName) {
    stop();
    mPath = socketPath(pipeName);
    ::unlink(mPath.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || mPath.size() >= sizeof address.sun_path) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    std::memcpy(address.sun_path, mPath.data(), mPath.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
      ::close(fd);
      return false;
    }
    mListenFd = fd;
    mStopAccepting = false;
    mAcceptThread = std::thread([this] { acceptLoop(); });
    return true;
  }

  // The agent goes away: no more listener, socket file removed, the current
  // connection closed.
  void stop() {
    if (mAcceptThread.joinable()) {
      mStopAccepting = true;
      mAcceptThread.join();
    }
    if (mListenFd >= 0) {
      ::close(mListenFd);
      mListenFd = -1;
      ::unlink(mPath.c_str());
    }
    dropConnection();
  }

  // Connections accepted since construction.
  int connections() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAccepted;
  }

  bool waitForConnections(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, timeout, [&] { return mAccepted >= count; });
  }

  // Writes all bytes to the newest connection; false when it is gone.
  bool send(const std::vector<uint8_t>& bytes) { return send(bytes.data(), bytes.size()); }
  bool send(const uint8_t* data, size_t size) {
    // Held throughout, so the connection cannot be replaced under the write.
    std::lock_guard<std::mutex> lock(mMutex);
    size_t sent = 0;
    while (mConnFd >= 0 && sent < size) {
      const ssize_t n = ::send(mConnFd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return mConnFd >= 0;
  }

  // The bytes in two writes, the first `first` bytes long, with a pause
  // between them so that the reader sees them apart.
  bool sendInTwo(const std::vector<uint8_t>& bytes, size_t first, std::chrono::milliseconds gap) {
    if (!send(bytes.data(), first)) return false;
    std::this_thread::sleep_for(gap);
    return send(bytes.data() + first, bytes.size() - first);
  }

  // Closes the newest connection; the listener stays.
  void dropConnection() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mConnFd >= 0) {
      ::close(mConnFd);
      mConnFd = -1;
    }
  }

  // True once the client has closed its end of the newest connection.
  bool waitForClientClose(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mConnFd < 0) return false;
      pollfd p{mConnFd, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 20) > 0) {
        uint8_t byte = 0;
        const ssize_t n = ::recv(mConnFd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
      }
    }
    return false;
  }

  // The agent's presence for program: its file in the directory, with a
  // write lock of an open file description of its own on it, as a serving
  // agent holds it. False when another one holds the lock.
  bool createPresence(const ProgramId& program) {
    removePresence();
    const std::string path = presencePath(program);
    os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (!fd.valid() || ::fchmod(fd.get(), 0644) != 0 || ::fcntl(fd.get(), F_OFD_SETLK, &lock) != 0) return false;
    mPresenceFd = std::move(fd);
    mPresence = path;
    return true;
  }
  // As a clean stop: the file goes, then the lock.
  void removePresence() {
    if (mPresenceFd.valid()) {
      ::unlink(mPresence.c_str());
      mPresenceFd.reset();
      mPresence.clear();
    }
  }

 private:
  void acceptLoop() {
    while (!mStopAccepting) {
      pollfd p{mListenFd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mConnFd >= 0) ::close(mConnFd);
        mConnFd = fd;
        ++mAccepted;
      }
      mArrived.notify_all();
    }
  }

  TempDir mDir;
  const bool mExported;
  std::string mPath;      // socket file while listening
  std::string mPresence;  // presence file while it is held
  os::UniqueFd mPresenceFd;  // holds the lock
  int mListenFd = -1;
  std::thread mAcceptThread;
  std::atomic<bool> mStopAccepting{false};
  mutable std::mutex mMutex;
  std::condition_variable mArrived;
  int mConnFd = -1;   // guarded by mMutex
  int mAccepted = 0;  // guarded by mMutex
};

// What the entity delivered into its channel, copied out of the objects,
// which are released at once as a channel would once done with them.
struct DeliveredFrame {
  std::vector<uint8_t> data;
  int64_t pts = 0;
  int64_t aux = 0;
  uint32_t flags = 0;
  uint32_t streamNum = 0;
};

struct DeliveredProfile {
  std::vector<uint8_t> serialized;  // Serialize() of what arrived
  std::string textA;
  int64_t value64A = 0;
  size_t streams = 0;
};

class RecordingChannel : public IChannelDataArrived {
 public:
  void FrameArrived(iptv::IFrame* frame) override {
    DeliveredFrame copy;
    copy.data.assign(frame->GetData(), frame->GetData() + frame->GetSize());
    copy.pts = frame->GetPts();
    copy.aux = frame->GetAux64();
    copy.flags = frame->GetFlags();
    copy.streamNum = frame->GetStreamNum();
    frame->Release();
    holdIfAsked();
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mFrames.push_back(std::move(copy));
      mOrder.push_back('F');
    }
    mArrived.notify_all();
  }

  void ProgramArrived(iptv::IProgram* profile) override {
    DeliveredProfile copy;
    uint32_t length = 0;
    profile->Serialize(nullptr, length);
    copy.serialized.resize(length);
    profile->Serialize(copy.serialized.data(), length);
    copy.textA = profile->GetTextA() != nullptr ? profile->GetTextA() : "";
    copy.value64A = profile->GetValue64A();
    copy.streams = profile->GetStreams() != nullptr ? profile->GetStreams()->size() : 0;
    profile->Release();
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mProfiles.push_back(std::move(copy));
      mOrder.push_back('P');
    }
    mArrived.notify_all();
  }

  std::vector<DeliveredFrame> frames() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFrames;
  }
  std::vector<DeliveredProfile> profiles() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mProfiles;
  }
  // 'P' and 'F' in arrival order.
  std::string order() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOrder;
  }
  size_t deliveries() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOrder.size();
  }

  bool waitForDeliveries(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, timeout, [&] { return mOrder.size() >= count; });
  }

  // Makes the next frame delivery wait inside FrameArrived until release().
  void holdNextFrame() {
    std::lock_guard<std::mutex> lock(mMutex);
    mHoldNext = true;
  }
  bool waitUntilHeld(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mArrived.wait_for(lock, timeout, [&] { return mHolding; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mReleased = true;
    }
    mArrived.notify_all();
  }

 private:
  void holdIfAsked() {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mHoldNext) return;
    mHoldNext = false;
    mHolding = true;
    mArrived.notify_all();
    // Bounded, so a broken test cannot hang the receive thread for good.
    mArrived.wait_for(lock, std::chrono::seconds(10), [&] { return mReleased; });
    mHolding = false;
  }

  mutable std::mutex mMutex;
  mutable std::condition_variable mArrived;
  std::vector<DeliveredFrame> mFrames;      // guarded by mMutex
  std::vector<DeliveredProfile> mProfiles;  // guarded by mMutex
  std::string mOrder;                       // guarded by mMutex
  bool mHoldNext = false;                   // guarded by mMutex
  bool mHolding = false;                    // guarded by mMutex
  bool mReleased = false;                   // guarded by mMutex
};

}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
