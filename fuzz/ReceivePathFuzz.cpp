// Any bytes as what an agent writes into a channel's pipe: a real program
// entity connects to a listening Unix socket of this process, the bytes go
// through the socket, and its receive thread reads, frames and dispatches
// them into a recording channel until the end of the stream makes it give up.
//
// What arrives must be exactly what a plain reading of the envelope stream
// predicts: every whole type-4 message in order as a profile, every whole
// type-5 message that makes a frame as that frame, nothing of a message cut
// off by the end, and nothing after the first length out of range.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/AgentNames.h"
#include "agent/CMasterNotifier.h"
#include "agent/CProgramEntityCtrl.h"
#include "channel/IChannelDataArrived.h"
#include "fuzz/FuzzTarget.h"
#include "media/FrameMessage.h"
#include "media/MediaFrame.h"
#include "media/ProfileMessage.h"
#include "media/ProgramProfile.h"
#include "platform/common/Mutex.h"
#include "platform/log/Log.h"

namespace {

using namespace Pelvane::Ortolan;

constexpr int32_t kMinLength = 8;
constexpr int32_t kMaxLength = 10485760;
constexpr int kWaitMs = 10000;

[[noreturn]] void failWith(const char* why) {
  std::fprintf(stderr, "ReceivePathFuzz: %s\n", why);
  std::abort();
}

int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// One delivery, reduced to bytes that compare: 'P' and the serialised
// profile, or 'F' and the frame's fields and data.
using Delivery = std::vector<uint8_t>;

Delivery ofProfile(iptv::IProgram& profile) {
  uint32_t length = 0;
  profile.Serialize(nullptr, length);
  Delivery out(1 + length, 'P');
  profile.Serialize(out.data() + 1, length);
  out.resize(1 + length);
  return out;
}

Delivery ofFrame(iptv::IFrame& frame) {
  Delivery out(1, 'F');
  const int64_t numbers[] = {frame.GetPts(), frame.GetAux64(), frame.GetFlags(), frame.GetStreamNum(),
                             frame.GetSize()};
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(numbers);
  out.insert(out.end(), raw, raw + sizeof numbers);
  if (frame.GetSize() > 0) out.insert(out.end(), frame.GetData(), frame.GetData() + frame.GetSize());
  return out;
}

struct Releaser {
  template <class T>
  void operator()(T* object) const {
    object->Release();
  }
};

// What the receive thread should deliver for these bytes.
std::vector<Delivery> expected(const uint8_t* data, size_t size) {
  std::vector<Delivery> out;
  size_t at = 0;
  while (size - at >= 4) {
    const int32_t length = le32(data + at);
    if (length < kMinLength || length > kMaxLength || static_cast<size_t>(length) > size - at) break;
    // An exactly sized copy: the reader must not need more than the message.
    const std::vector<uint8_t> message(data + at, data + at + length);
    const int32_t type = le32(message.data() + 4);
    if (type == 4) {
      std::unique_ptr<ProgramProfile, Releaser> profile(new ProgramProfile());
      ReadProfileMessage(message.data(), static_cast<uint32_t>(length), profile.get());
      out.push_back(ofProfile(*profile));
    } else if (type == 5) {
      std::unique_ptr<MediaFrame, Releaser> frame(new MediaFrame());
      if (ReadFrameMessage(message.data(), static_cast<uint32_t>(length), frame.get()) > 0) {
        out.push_back(ofFrame(*frame));
      }
    }
    at += static_cast<size_t>(length);
  }
  return out;
}

class RecordingChannel : public IChannelDataArrived {
 public:
  void FrameArrived(iptv::IFrame* frame) override {
    Delivery d = ofFrame(*frame);
    frame->Release();
    MutexLock hold(mLock);
    mDeliveries.push_back(std::move(d));
  }
  void ProgramArrived(iptv::IProgram* profile) override {
    Delivery d = ofProfile(*profile);
    profile->Release();
    MutexLock hold(mLock);
    mDeliveries.push_back(std::move(d));
  }
  std::vector<Delivery> take() {
    MutexLock hold(mLock);
    return std::move(mDeliveries);
  }

 private:
  Mutex<std::mutex> mLock;
  std::vector<Delivery> mDeliveries GUARDED_BY(mLock);
};

// The agent's side, made once per process: a private directory with the
// program's listening socket and a held presence file, so that the entity's
// notify thread finds the agent present and stays quiet.
class Agent {
 public:
  Agent() : mProgram("fz", 1) {
    char pattern[] = "/tmp/ortolan-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) failWith("no directory");
    mDir = pattern;
    ::setenv("ORTOLAN_PIPE_DIR", mDir.c_str(), 1);
    // No master here: the notify thread uses objects of this process, so
    // that the tests of the machine's master objects and the fuzzing never
    // meet.
    const std::string own = "Global\\ortolan-fuzz-" + std::to_string(::getpid());
    CMasterNotifier::UseMasterObjects(own + "-mutex", own + "-block");
    const std::string name = AgentDisplayName(mProgram.GetId(), mProgram.GetCID());
    mSocketPath = AgentPipePath(mDir, AgentPipeName(name));
    mPresencePath = AgentPresencePath(mDir, AgentEventName(name));
    mPresenceFd = ::open(mPresencePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (mPresenceFd < 0 || ::fchmod(mPresenceFd, 0644) != 0 || ::fcntl(mPresenceFd, F_OFD_SETLK, &lock) != 0) {
      failWith("no presence file");
    }
    mListenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (mListenFd < 0 || mSocketPath.size() >= sizeof address.sun_path) failWith("no socket");
    std::memcpy(address.sun_path, mSocketPath.data(), mSocketPath.size());
    if (::bind(mListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(mListenFd, 16) != 0) {
      failWith("cannot listen");
    }
    Log::setLevel(LogLevel::Off);
  }
  ~Agent() {
    ::close(mListenFd);
    ::unlink(mSocketPath.c_str());
    ::unlink(mPresencePath.c_str());
    ::close(mPresenceFd);
    ::rmdir(mDir.c_str());
  }

  const ProgramId& program() const { return mProgram; }

  // The entity's next connection. libFuzzer's -timeout arms a SIGALRM
  // timer, so any wait here may end early with EINTR.
  int accept() {
    for (int polls = 0; polls < kWaitMs / 10; ++polls) {
      pollfd p{mListenFd, POLLIN, 0};
      if (::poll(&p, 1, 10) != 1) continue;
      const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return fd;
      if (errno != EINTR && errno != EAGAIN) failWith("accept failed");
    }
    failWith("the entity did not connect");
  }
  // Connections the connect thread made after the stream's end.
  void drain() {
    for (;;) {
      const int fd = ::accept4(mListenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ::close(fd);
      } else if (errno != EINTR) {
        return;
      }
    }
  }

 private:
  const ProgramId mProgram;
  std::string mDir;
  std::string mSocketPath;
  std::string mPresencePath;
  int mPresenceFd = -1;
  int mListenFd = -1;
};

// Writes what the reader takes; it may give up early and close.
void sendAll(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// True once the reader has closed its end: it has dispatched all it will.
bool waitForClose(int fd) {
  uint8_t sink[256];
  for (int polls = 0; polls < kWaitMs / 10; ++polls) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once; destroyed at the fuzzer's exit, which removes its files.
  static Agent agent;
  const std::vector<Delivery> want = expected(data, size);

  RecordingChannel channel;
  CProgramEntityCtrl entity("127.0.0.1", agent.program(), 1, "http://payload/", &channel);
  if (!entity.start()) failWith("the entity did not start");
  const int fd = agent.accept();
  sendAll(fd, data, size);
  ::shutdown(fd, SHUT_WR);
  const bool closed = waitForClose(fd);
  entity.stop();
  ::close(fd);
  agent.drain();
  if (!closed) failWith("the receive thread did not give up at the end of the stream");
  if (channel.take() != want) failWith("deliveries differ from the messages sent");
  return 0;
}

std::vector<std::vector<uint8_t>> OrtolanFuzzSeeds() {
  // A profile, then a key frame, in one stream.
  std::unique_ptr<ProgramProfile, Releaser> profile(new ProgramProfile());
  profile->SetTextA("seed");
  std::vector<uint8_t> stream(ProfileMessageSize(*profile));
  WriteProfileMessage(*profile, stream.data(), static_cast<uint32_t>(stream.size()));
  std::unique_ptr<MediaFrame, Releaser> frame(new MediaFrame());
  std::memcpy(frame->Allocate(4), "\x00\x00\x01\x65", 4);
  frame->SetFlags(1);
  std::vector<uint8_t> message(FrameMessageSize(4));
  WriteFrameMessage(*frame, message.data(), static_cast<uint32_t>(message.size()));
  stream.insert(stream.end(), message.begin(), message.end());
  return {stream};
}
