#include "agent/CReceiveThread.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "agent/CProgramEntityCtrl.h"
#include "channel/IChannelDataArrived.h"
#include "media/FrameMessage.h"
#include "media/MediaFrame.h"
#include "media/ProfileMessage.h"
#include "media/ProgramProfile.h"
#include "media/WireBytes.h"
#include "os/SystemInfo.h"
#include "platform/LogIds.h"
#include "platform/common/AutoLock.h"
#include "platform/common/SysEvent.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

namespace {

constexpr int32_t kProfileType = 4;
constexpr int32_t kFrameType = 5;

// Why the thread gives up; each has its own record.
enum class Failure {
  kRead,       // reading the length or a body that fits the fixed buffer
  kProtocol,   // length out of range, or a byte count that does not add up
  kNoBuffer,   // a receive buffer could not be allocated
  kLargeRead,  // reading a body too large for the fixed buffer
};

// Releases a profile or frame the thread still owns.
struct Releaser {
  template <class T>
  void operator()(T* object) const {
    object->Release();
  }
};

}  // namespace

class CReceiveThread::Runner : public CThread {
 public:
  explicit Runner(CReceiveThread* holder) : CThread(false), mHolder(holder) {}
  ~Runner() override { waitThreadExit(kInfiniteWait); }

 protected:
  uint32_t threadBody() override { return mHolder->receiveLoop(); }

 private:
  CReceiveThread* const mHolder;  // constant after construction
};

CReceiveThread::CReceiveThread(CProgramEntityCtrl* owner) : mOwner(owner), mRunning(false) {}

CReceiveThread::~CReceiveThread() = default;

bool CReceiveThread::start() {
  std::unique_ptr<CThread> thread;
  try {
    thread = std::make_unique<Runner>(this);
  } catch (const std::bad_alloc&) {
    errno = os::outOfMemoryError();
    return false;
  }
  // Set before the thread can test it.
  mRunning = true;
  if (!thread->run()) {
    mRunning = false;
    return false;
  }
  mThread = std::move(thread);
  return true;
}

bool CReceiveThread::stop() {
  mRunning = false;
  if (mThread) {
    mThread->waitThreadExit(kInfiniteWait);
    mThread.reset();
  }
  return true;
}

void CReceiveThread::dispatch(int32_t type, const uint8_t* message, int32_t length) {
  CProgramEntityCtrl& owner = *mOwner;
  const char* name = owner.mDisplayName.c_str();
  if (type == kProfileType) {
    std::unique_ptr<ProgramProfile, Releaser> profile(new (std::nothrow) ProgramProfile());
    if (!profile) {
      Log::writeError(kAgentLogModule, kAgentCategory, "频道 %s 回调profile时 分配内存失败,错误号：%d", name, os::outOfMemoryError());
    } else if (ReadProfileMessage(message, static_cast<uint32_t>(length), profile.get())) {
      CAutoLock hold(&owner.mChannelLock);
      // The channel takes the profile over, also when it throws.
      if (owner.mChannel != nullptr) owner.mChannel->ProgramArrived(profile.release());
    }
  } else if (type == kFrameType) {
    std::unique_ptr<MediaFrame, Releaser> frame(new (std::nothrow) MediaFrame());
    if (!frame) {
      Log::writeError(kAgentLogModule, kAgentCategory, "频道 %s 回调frame时 分配内存失败,错误号：%d", name, os::outOfMemoryError());
    } else if (ReadFrameMessage(message, static_cast<uint32_t>(length), frame.get()) > 0) {
      CAutoLock hold(&owner.mChannelLock);
      if (owner.mChannel != nullptr) owner.mChannel->FrameArrived(frame.release());
    }
  }
}

uint32_t CReceiveThread::receiveLoop() {
  CProgramEntityCtrl& owner = *mOwner;
  const char* name = owner.mDisplayName.c_str();
  Log::writeWarning(kAgentLogModule, kAgentCategory, "频道 %s  接收线程启动成功, 线程ID：%u,", name,
                    os::currentThreadId());

  // Ends the thread: the pipe is closed, the entity marked disconnected and
  // the connect thread woken to reconnect at once.
  auto fail = [&](Failure failure, int32_t error) -> uint32_t {
    owner.closePipe();
    owner.mConnected = false;
    owner.mConnectSleeper.wakeup();
    switch (failure) {
      case Failure::kRead:
        Log::writeError(kAgentLogModule, kAgentCategory,
                        "频道 %s  接收错误，接收线程即将退出，错误号：%d,线程ID：%u,", name, error,
                        os::currentThreadId());
        break;
      case Failure::kProtocol:
        Log::writeError(kAgentLogModule, kAgentCategory,
                        "频道 %s  接收到超过10M的命令，接收线程即将退出，错误号：%d", name, error);
        break;
      case Failure::kNoBuffer:
        Log::writeError(kAgentLogModule, kAgentCategory,
                        "频道 %s  new不出来接收缓存，接收线程即将退出，错误号：%d", name, error);
        break;
      case Failure::kLargeRead:
        Log::writeError(kAgentLogModule, kAgentCategory, "频道 %s  接收错误，接收线程即将退出，错误号：%d",
                        name, error);
        break;
    }
    return 0;
  };

  // Reads until `wanted` bytes stand at `into`, each read asking for what is
  // still missing. False on a failed read, with its error.
  auto readFully = [&](uint8_t* into, int32_t wanted, int32_t* got, int32_t* error) {
    *got = 0;
    while (*got < wanted) {
      const int32_t count = owner.mPipe.read(into + *got, static_cast<uint32_t>(wanted - *got), error);
      if (count <= 0) {
        return false;
      }
      *got += count;
    }
    return true;
  };

  // Owned for the thread's whole life and reused for every message that
  // fits. Zeroed pages from the system: only what messages reach is touched.
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> fixedBuffer(static_cast<uint8_t*>(std::calloc(kFixedBufferSize, 1)));
  if (!fixedBuffer) {
    return fail(Failure::kNoBuffer, os::outOfMemoryError());
  }
  // Bytes of the buffer past which all are zero.
  int32_t dirty = 0;

  while (mRunning) {
    uint8_t lengthBytes[4] = {};
    int32_t got = 0;
    int32_t error = 0;
    if (!readFully(lengthBytes, 4, &got, &error)) {
      return fail(Failure::kRead, error);
    }
    const int32_t length = wire::LoadI32(lengthBytes);
    if (got > 4 || length > kMaxMessageLength || length < kMinMessageLength) {
      return fail(Failure::kProtocol, 0);
    }

    std::unique_ptr<uint8_t[]> messageBuffer;
    uint8_t* message = fixedBuffer.get();
    if (length <= kFixedBufferSize) {
      // Bytes past the message read as zero: only what a longer earlier
      // message left there needs clearing.
      if (dirty > length) std::memset(message + length, 0, static_cast<size_t>(dirty - length));
      dirty = length;
    } else {
      messageBuffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
      if (!messageBuffer) {
        return fail(Failure::kNoBuffer, os::outOfMemoryError());
      }
      message = messageBuffer.get();
    }
    std::memcpy(message, lengthBytes, 4);
    if (!readFully(message + 4, length - 4, &got, &error)) {
      return fail(length <= kFixedBufferSize ? Failure::kRead : Failure::kLargeRead, error);
    }
    if (got != length - 4) {
      return fail(Failure::kProtocol, 0);
    }

    const int32_t type = wire::LoadI32(message + 4);
    // Whatever fails in here drops this one message: ending the thread would
    // leave the pipe unread, and an exception out of it would end the host.
    try {
      dispatch(type, message, length);
    } catch (const std::exception& e) {
      Log::writeError(kAgentLogModule, kAgentCategory, "频道 %s 处理类型为%d的消息时发生异常：%s，丢弃该消息，继续接收",
                      name, type, e.what());
    } catch (...) {
      Log::writeError(kAgentLogModule, kAgentCategory, "频道 %s 处理类型为%d的消息时发生异常：%s，丢弃该消息，继续接收",
                      name, type, "unknown");
    }
  }
  Log::writeWarning(kAgentLogModule, kAgentCategory, "频道 %s  接收线程因为控制变量为false,即将正常退出 线程ID：%u,",
                    name, os::currentThreadId());
  return 0;
}

}  // namespace Ortolan
}  // namespace Pelvane
