#include "agent/CProgramEntityCtrl.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

#include "agent/AgentNames.h"
#include "channel/IChannelDataArrived.h"
#include "os/SystemInfo.h"
#include "platform/LogIds.h"
#include "platform/common/AutoLock.h"
#include "platform/common/SysEvent.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

namespace {

// The connect loop's failure records, each written in two forms: as it
// stands, and after a run of left-out repeats with their number.
#define ORTOLAN_OMITTED "，此前略去%u条相同记录"
#define ORTOLAN_WAIT_FAILED "频道 %s 连接服务器管道失败，错误号：%d——CProgramEntityCtrl::connectToListenPipe()"
#define ORTOLAN_OPEN_FAILED "频道 %s 创建管道文件句柄失败，错误号：%d——CProgramEntityCtrl::connectToListenPipe()"
#define ORTOLAN_THREAD_FAILED \
  "频道 %s 接收线程启动失败，错误号:%d，即将关闭管道，并触发重连，——CProgramEntityCtrl::connectToListenPipe()"
#define ORTOLAN_LOOP_FAILED "频道 %s 连接线程发生异常：%s，即将重试——CProgramEntityCtrl::connectLoop()"

enum RetryRecord : uint32_t { kWaitFailedRecord = 1, kOpenFailedRecord, kThreadFailedRecord, kLoopFailedRecord };

void pause(uint32_t milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace

CProgramEntityCtrl::CProgramEntityCtrl(const std::string& localIp, const ProgramId& program, uint32_t regionId,
                                       const std::string& payloadUrl, IChannelDataArrived* channel)
    : mPid{},
      mCid(program.GetCID()),
      mDisplayName(AgentDisplayName(program.GetId(), program.GetCID())),
      mChannel(channel),
      mLocalIp(localIp),
      mRegionId(regionId),
      mPayloadUrl(payloadUrl),
      mReceiveThread(this),
      mNotifier(program.GetId(), mCid, mDisplayName, &mConnectSleeper),
      mConnectThread([this] { return connectLoop(); }, "connect"),
      mConnected(false),
      mConnectRun(false),
      mStopRequested(false),
      mRefusedPauseMs(kRetryPauseMs),
      mStartFailure(""),
      mStartError(0) {
  std::memcpy(mPid, program.GetId(), sizeof mPid);
  mEventName = AgentEventName(mDisplayName);
}

CProgramEntityCtrl::~CProgramEntityCtrl() {
  // Normally ended by stop(); this covers a connect thread that never ran.
  mNotifier.stop();
}

bool CProgramEntityCtrl::start() {
  // A thread with a handle was started once and runs until stop().
  const bool notifyRuns = mNotifier.started();
  const bool connectRuns = static_cast<bool>(mConnectThread.getHandle());
  if (!notifyRuns && !connectRuns) {
    // Read by the threads: only set while none runs.
    mPipeName = AgentPipeName(mDisplayName);
    mPipeDir = os::pipeDirectory();
  }
  bool started = true;
  if (!notifyRuns) {
    if (!mNotifier.start(AgentPresencePath(mPipeDir, mEventName))) {
      mStartFailure = "notify线程启动失败";
      mStartError = errno;
      started = false;
    }
  }
  if (started && !connectRuns) {
    mConnectRun = true;
    if (!mConnectThread.start()) {
      mStartFailure = "connect线程启动失败";
      mStartError = errno;
      started = false;
    }
  }
  Log::writeWarning(kAgentLogModule, kAgentCategory, "频道 %s 对应的CProgramEntityCtrl start %s ",
                    mDisplayName.c_str(), started ? "成功" : "失败");
  return started;
}

void CProgramEntityCtrl::stop() {
  mStopRequested = true;
  mNotifier.requestStop();
  {
    CAutoLock hold(&mChannelLock);
    mChannel = nullptr;
  }
  mConnectSleeper.wakeup();
  if (waitForThreadHandle(mConnectThread.getHandle(), kInfiniteWait)) {
    Log::writeWarning(kAgentLogModule, kAgentCategory, "频道 %s 对应的CProgramEntityCtrl stop成功",
                      mDisplayName.c_str());
  } else {
    Log::writeError(kAgentLogModule, kAgentCategory, "频道 %s 对应的CProgramEntityCtrl stop失败",
                    mDisplayName.c_str());
  }
}

int32_t CProgramEntityCtrl::connectToListenPipe() {
  if (mConnected) {
    return 2;
  }
  const std::string path = AgentPipePath(mPipeDir, mPipeName);
  int32_t error = 0;
  uint32_t omitted = 0;
  const os::PipeConnectResult result = mPipe.connect(path, kPipeWaitMs, &error);
  if (result != os::PipeConnectResult::kRefused) {
    // Out of the refused state: a later refusal is recorded again.
    mRefusedAccount.clear();
    mRefusedPauseMs = kRetryPauseMs;
  }
  switch (result) {
    case os::PipeConnectResult::kConnected:
      return 1;
    case os::PipeConnectResult::kWaitFailed:
      if (mRetryRecords.failure(kWaitFailedRecord, error, os::tickCountMs(), &omitted)) {
        if (omitted == 0) {
          Log::writeError(kAgentLogModule, kAgentCategory, ORTOLAN_WAIT_FAILED, mDisplayName.c_str(), error);
        } else {
          Log::writeError(kAgentLogModule, kAgentCategory, ORTOLAN_WAIT_FAILED ORTOLAN_OMITTED, mDisplayName.c_str(),
                          error, omitted);
        }
      }
      return 0;
    case os::PipeConnectResult::kRefused: {
      // Recorded once per run of refusals by one account, not per attempt.
      const std::string account = mPipe.refusedAccount();
      if (account != mRefusedAccount) {
        Log::writeError(kAgentLogModule, kAgentCategory,
                        "频道 %s 管道服务端的账户 %s 不受信任或无法确认，拒绝连接，错误号：%d，"
                        "重试间隔逐步加长——CProgramEntityCtrl::connectToListenPipe()",
                        mDisplayName.c_str(), account.c_str(), error);
        mRefusedAccount = account;
      }
      return 3;
    }
    case os::PipeConnectResult::kOpenFailed:
      break;
  }
  if (mRetryRecords.failure(kOpenFailedRecord, error, os::tickCountMs(), &omitted)) {
    if (omitted == 0) {
      Log::writeError(kAgentLogModule, kAgentCategory, ORTOLAN_OPEN_FAILED, mDisplayName.c_str(), error);
    } else {
      Log::writeError(kAgentLogModule, kAgentCategory, ORTOLAN_OPEN_FAILED ORTOLAN_OMITTED, mDisplayName.c_str(), error,
                      omitted);
    }
  }
  return 0;
}

void CProgramEntityCtrl::writeLoopFailure(const char* what) {
  uint32_t omitted = 0;
  // One kind for every exception: their texts are not error numbers.
  if (!mRetryRecords.failure(kLoopFailedRecord, 0, os::tickCountMs(), &omitted)) return;
  if (omitted == 0) {
    Log::writeError(kAgentLogModule, kAgentCategory, ORTOLAN_LOOP_FAILED, mDisplayName.c_str(), what);
  } else {
    Log::writeError(kAgentLogModule, kAgentCategory, ORTOLAN_LOOP_FAILED ORTOLAN_OMITTED, mDisplayName.c_str(), what,
                    omitted);
  }
}

uint32_t CProgramEntityCtrl::connectLoop() {
  while (mConnectRun) {
    // The link must outlive a failure in one attempt: stop() waits for this
    // thread to run destroy(), and the channel has no other way to its agent.
    try {
      if (!connectStep()) break;
    } catch (const std::exception& e) {
      writeLoopFailure(e.what());
      pause(kRetryPauseMs);
    } catch (...) {
      writeLoopFailure("unknown");
      pause(kRetryPauseMs);
    }
  }
  return 0;
}

bool CProgramEntityCtrl::connectStep() {
  if (mStopRequested) {
    destroy();
    return false;
  }
  switch (connectToListenPipe()) {
    case 1:
      mConnected = true;
      // Reaps a receive thread that has already ended on its own.
      mReceiveThread.stop();
      if (!mReceiveThread.start()) {
        const int32_t error = errno;
        uint32_t omitted = 0;
        if (mRetryRecords.failure(kThreadFailedRecord, error, os::tickCountMs(), &omitted)) {
          if (omitted == 0) {
            Log::writeError(kAgentLogModule, kAgentCategory, ORTOLAN_THREAD_FAILED, mDisplayName.c_str(), error);
          } else {
            Log::writeError(kAgentLogModule, kAgentCategory, ORTOLAN_THREAD_FAILED ORTOLAN_OMITTED,
                            mDisplayName.c_str(), error, omitted);
          }
        }
        closePipe();
        mConnected = false;
        pause(kRetryPauseMs);
        return true;
      }
      if (const uint32_t omitted = mRetryRecords.success()) {
        Log::writeWarning(kAgentLogModule, kAgentCategory,
                          "频道 %s 连接成功前又略去%u条相同的失败记录——CProgramEntityCtrl::connectLoop()",
                          mDisplayName.c_str(), omitted);
      }
      Log::writeWarning(kAgentLogModule, kAgentCategory,
                        "频道 %s 连接服务器管道成功——CProgramEntityCtrl::connectToListenPipe()",
                        mDisplayName.c_str());
      mConnectSleeper.sleep(kConnectedPauseMs);
      break;
    case 2:
      // Still connected. Not stored again: a receive thread failing since
      // the test has cleared the flag, and must not be overruled.
      mConnectSleeper.sleep(kConnectedPauseMs);
      break;
    case 3:
      // The same server would be refused again at once; the notify thread
      // wakes the sleeper once a second, which bounds the pause to that.
      mConnectSleeper.sleep(mRefusedPauseMs);
      mRefusedPauseMs = std::min(mRefusedPauseMs * 2, kRefusedPauseMaxMs);
      break;
    default:
      pause(kRetryPauseMs);
      break;
  }
  return true;
}

void CProgramEntityCtrl::destroy() {
  mNotifier.stop();
  // A read pending on the receive thread fails now, and the thread ends.
  closePipe();
  mReceiveThread.stop();
  Log::writeWarning(kAgentLogModule, kAgentCategory,
                    "频道 %s 对应的通信实体destroy成功——CProgramEntityCtrl::connectToListenPipe()",
                    mDisplayName.c_str());
}

void CProgramEntityCtrl::closePipe() {
  CAutoLock hold(&mPipeLock);
  mPipe.close();
}

}  // namespace Ortolan
}  // namespace Pelvane
