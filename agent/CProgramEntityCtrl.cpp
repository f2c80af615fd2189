#include "agent/CProgramEntityCtrl.h"

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "agent/AgentNames.h"
#include "agent/CSharedMemory.h"
#include "channel/IChannelDataArrived.h"
#include "os/PresenceFile.h"
#include "os/StandardOutput.h"
#include "os/SocketTypes.h"
#include "os/SystemInfo.h"
#include "platform/LogIds.h"
#include "platform/common/AutoLock.h"
#include "platform/common/SysEvent.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

namespace {

const char kMasterMutexName[] = "Global\\masterCommInfoForAgentMutex";
const char kMasterBlockName[] = "Global\\masterCommInfoForAgentFileMapping";

// Shared by the notify threads of every entity in the process.
std::atomic<int32_t> gRefreshCounter{0};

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

void putLittleEndian32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace

CProgramEntityCtrl::CProgramEntityCtrl(const std::string& localIp, const ProgramId& program, uint32_t regionId,
                                       const std::string& payloadUrl, IChannelDataArrived* channel)
    : mPid{},
      mCid(0),
      mChannel(channel),
      mLocalIp(localIp),
      mRegionId(regionId),
      mPayloadUrl(payloadUrl),
      mReceiveThread(this),
      mNotifyThread(this, &CProgramEntityCtrl::notifyLoop, 0, "notify"),
      mNotifyRun(false),
      mConnectThread(this, &CProgramEntityCtrl::connectLoop, 0, "connect"),
      mConnected(false),
      mConnectRun(false),
      mStopRequested(false),
      mRefusedPauseMs(kRetryPauseMs),
      mStartFailure(""),
      mStartError(0),
      mMasterIp{},
      mMasterPort(0),
      mSkippedRefreshes(0),
      mDroppingStdout(false) {
  std::memcpy(mPid, program.GetId(), sizeof mPid);
  mCid = program.GetCID();
  mDisplayName = AgentDisplayName(mPid, mCid);
  mEventName = AgentEventName(mDisplayName);
  std::memset(mMasterIp, 0, sizeof mMasterIp);
  mUdpSocket.create(os::datagramSocketType());
}

CProgramEntityCtrl::~CProgramEntityCtrl() {
  // Normally ended by stop(); this covers a connect thread that never ran,
  // so the notify thread is gone before the socket and mutex it uses.
  mNotifyRun = false;
  mNotifySleeper.wakeup();
  mNotifyThread.waitThreadExit(kInfiniteWait);
}

bool CProgramEntityCtrl::start() {
  // A thread with a handle was started once and runs until stop().
  const bool notifyRuns = static_cast<bool>(mNotifyThread.getHandle());
  const bool connectRuns = static_cast<bool>(mConnectThread.getHandle());
  if (!notifyRuns && !connectRuns) {
    // Read by the threads: only set while none runs.
    mPipeName = AgentPipeName(mDisplayName);
    mPipeDir = os::pipeDirectory();
  }
  bool started = true;
  if (!notifyRuns) {
    mNotifyRun = true;
    if (!mNotifyThread.start()) {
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
  mNotifyRun = false;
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

uint32_t CProgramEntityCtrl::connectLoop(uint32_t /*argument*/) {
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
  mNotifyRun = false;
  mNotifySleeper.wakeup();
  mNotifyThread.waitThreadExit(kInfiniteWait);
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

uint32_t CProgramEntityCtrl::notifyLoop(uint32_t /*argument*/) {
  while (mNotifyRun) {
    const int32_t count = gRefreshCounter.fetch_add(1) + 1;
    int32_t createResult = 0;
    if ((count % kRefreshEvery == 0 || mMasterPort == 0) && refreshMasterAddress(&createResult)) {
      // Written after the master's mutex is released: a stuck standard
      // output must not hold up the other processes' notify threads.
      char line[32];
      const int length = std::snprintf(line, sizeof line, "ret ==  %d\n", static_cast<int>(createResult));
      writeStdoutLine(line, length, sizeof line);
    }
    if (!os::presenceHeld(AgentPresencePath(mPipeDir, mEventName))) {
      // The agent is gone: ask the master to bring it back.
      uint8_t notice[12];
      putLittleEndian32(notice, static_cast<uint32_t>(kNoticeCommand));
      std::memcpy(notice + 4, mPid, sizeof mPid);
      putLittleEndian32(notice + 8, mCid);
      const std::string ip(mMasterIp, strnlen(mMasterIp, sizeof mMasterIp));
      if (mMasterPort != 0 && !ip.empty()) {
        try {
          mUdpSocket.sendTo(notice, sizeof notice, ip.c_str(), mMasterPort);
          char line[96];
          const int length = std::snprintf(line, sizeof line, u8"发送通知命令给master：IP:%s Port:%d\n", ip.c_str(),
                                           static_cast<int>(mMasterPort));
          writeStdoutLine(line, length, sizeof line);
        } catch (const std::exception&) {
          // The notice is lost; the next cycle sends a new one.
        }
      }
    }
    mConnectSleeper.wakeup();
    mNotifySleeper.sleep(kNotifyPauseMs);
  }
  return 0;
}

int32_t CProgramEntityCtrl::lockMasterMutex() {
  int32_t result = mMasterMutex.lock(0);
  for (uint32_t waited = 0; result == -1 && waited < kMasterWaitMs && mNotifyRun; waited += kMasterWaitSliceMs) {
    result = mMasterMutex.lock(kMasterWaitSliceMs);
  }
  return result;
}

bool CProgramEntityCtrl::refreshMasterAddress(int32_t* createResult) {
  // Opened here, on the notify thread, rather than with the entity, which is
  // made under the manager's lock: any account can hold up the opening of
  // the name for as long as the guard's bounded wait.
  int32_t locked = -3;
  if (mMasterMutex.isCreated() || mMasterMutex.create(kMasterMutexName) >= 0) locked = lockMasterMutex();
  if (locked != 0) {
    if (!mNotifyRun) {
      return false;
    }
    ++mSkippedRefreshes;
    if (mSkippedRefreshes == 1 || mSkippedRefreshes % kSkipRecordEvery == 0) {
      if (locked == -3) {
        Log::writeError(kAgentLogModule, kAgentCategory,
                        "频道 %s 打不开master互斥量%s，跳过本次master地址刷新，已连续跳过%u次——"
                        "CProgramEntityCtrl::notifyLoop()",
                        mDisplayName.c_str(), kMasterMutexName, mSkippedRefreshes);
      } else if (locked == -1) {
        Log::writeWarning(kAgentLogModule, kAgentCategory,
                          "频道 %s 等待master互斥量超过%u毫秒，跳过本次master地址刷新，已连续跳过%u次——"
                          "CProgramEntityCtrl::notifyLoop()",
                          mDisplayName.c_str(), kMasterWaitMs, mSkippedRefreshes);
      } else {
        Log::writeError(kAgentLogModule, kAgentCategory,
                        "频道 %s 获取master互斥量失败，跳过本次master地址刷新，已连续跳过%u次——"
                        "CProgramEntityCtrl::notifyLoop()",
                        mDisplayName.c_str(), mSkippedRefreshes);
      }
    }
    return false;
  }
  mSkippedRefreshes = 0;
  CNamedMutexGuard unlockAtEnd(&mMasterMutex);
  CSharedMemory block;
  *createResult = block.create(kMasterBlockName, kMasterBlockSize);
  if (*createResult == 0) {
    // Nobody publishes an address: let the block disappear again.
    block.close();
    mMasterPort = 0;
    std::memset(mMasterIp, 0, sizeof mMasterIp);
  } else if (*createResult == 1) {
    // Read, not mapped: another process of the account may shrink the block
    // at any time, and touching a mapping past its end kills the process.
    uint8_t content[kMasterBlockSize];
    if (block.read(content, sizeof content)) {
      std::memcpy(mMasterIp, content, sizeof mMasterIp);
      mMasterPort = static_cast<uint16_t>(content[16] | content[17] << 8);
    } else {
      // Shorter than a block: as good as none.
      mMasterPort = 0;
      std::memset(mMasterIp, 0, sizeof mMasterIp);
    }
    block.close();
  }
  return true;
}

void CProgramEntityCtrl::writeStdoutLine(const char* line, int length, size_t capacity) {
  if (length <= 0 || static_cast<size_t>(length) >= capacity) {
    return;
  }
  const bool written = os::writeStandardOutputNow(line, static_cast<size_t>(length));
  if (!written && !mDroppingStdout) {
    Log::writeWarning(kAgentLogModule, kAgentCategory,
                      "频道 %s 标准输出此刻写不进去，丢弃一行，本进程已丢弃%I64u行——CProgramEntityCtrl::notifyLoop()",
                      mDisplayName.c_str(), os::droppedStandardOutputLines());
  }
  mDroppingStdout = !written;
}

}  // namespace Ortolan
}  // namespace Pelvane
