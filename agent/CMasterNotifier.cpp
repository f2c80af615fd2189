#include "agent/CMasterNotifier.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>

#include "agent/CSharedMemory.h"
#include "agent/MasterProtocol.h"
#include "media/WireBytes.h"
#include "os/PresenceFile.h"
#include "os/SocketTypes.h"
#include "os/StandardOutput.h"
#include "platform/LogIds.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

namespace {

// Shared by the notify threads of every channel in the process.
std::atomic<int32_t> gRefreshCounter{0};

struct MasterObjects {
  std::mutex lock;
  std::string mutexName = kMasterMutexName;  // guarded by lock
  std::string blockName = kMasterBlockName;  // guarded by lock
};

MasterObjects& masterObjects() {
  static MasterObjects objects;
  return objects;
}

}  // namespace

CMasterNotifier::CMasterNotifier(const uint8_t pid[4], uint32_t cid, const std::string& displayName,
                                 CSleepWithWakeup* connectSleeper)
    : mPid{},
      mCid(cid),
      mDisplayName(displayName),
      mConnectSleeper(connectSleeper),
      mRun(false),
      mMasterIp{},
      mMasterPort(0),
      mSkippedRefreshes(0),
      mDroppingStdout(false),
      mThread([this] { return notifyLoop(); }, "notify") {
  std::memcpy(mPid, pid, sizeof mPid);
  mUdpSocket.create(os::datagramSocketType());
}

CMasterNotifier::~CMasterNotifier() { stop(); }

void CMasterNotifier::UseMasterObjects(const std::string& mutexName, const std::string& blockName) {
  MasterObjects& objects = masterObjects();
  std::lock_guard<std::mutex> hold(objects.lock);
  objects.mutexName = mutexName;
  objects.blockName = blockName;
}

bool CMasterNotifier::start(const std::string& presencePath) {
  mPresencePath = presencePath;
  {
    MasterObjects& objects = masterObjects();
    std::lock_guard<std::mutex> hold(objects.lock);
    mMasterMutexName = objects.mutexName;
    mMasterBlockName = objects.blockName;
  }
  mRun = true;
  return mThread.start();
}

void CMasterNotifier::requestStop() {
  mRun = false;
  mSleeper.wakeup();
}

void CMasterNotifier::stop() {
  requestStop();
  mThread.waitThreadExit(kInfiniteWait);
}

uint32_t CMasterNotifier::notifyLoop() {
  while (mRun) {
    const int32_t count = gRefreshCounter.fetch_add(1) + 1;
    int32_t createResult = 0;
    if ((count % kRefreshEvery == 0 || mMasterPort == 0) && refreshMasterAddress(&createResult)) {
      // Written after the master's mutex is released: a stuck standard
      // output must not hold up the other processes' notify threads.
      char line[32];
      const int length = std::snprintf(line, sizeof line, "ret ==  %d\n", static_cast<int>(createResult));
      writeStdoutLine(line, length, sizeof line);
    }
    if (!os::presenceHeld(mPresencePath)) {
      // The agent is gone: ask the master to bring it back.
      sendNotice();
    }
    mConnectSleeper->wakeup();
    mSleeper.sleep(kNotifyPauseMs);
  }
  return 0;
}

void CMasterNotifier::sendNotice() {
  uint8_t notice[kNoticeSize];
  wire::StoreU32(notice, static_cast<uint32_t>(kNoticeCommand));
  std::memcpy(notice + 4, mPid, sizeof mPid);
  wire::StoreU32(notice + 8, mCid);
  const std::string ip(mMasterIp, strnlen(mMasterIp, sizeof mMasterIp));
  if (mMasterPort == 0 || ip.empty()) return;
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

int32_t CMasterNotifier::lockMasterMutex() {
  int32_t result = mMasterMutex.lock(0);
  for (uint32_t waited = 0; result == -1 && waited < kMasterWaitMs && mRun; waited += kMasterWaitSliceMs) {
    result = mMasterMutex.lock(kMasterWaitSliceMs);
  }
  return result;
}

bool CMasterNotifier::refreshMasterAddress(int32_t* createResult) {
  // Opened here, on the notify thread, rather than with the channel, which
  // is made under the manager's lock: any account can hold up the opening of
  // the name for as long as the guard's bounded wait.
  int32_t locked = -3;
  if (mMasterMutex.isCreated() || mMasterMutex.create(mMasterMutexName) >= 0) locked = lockMasterMutex();
  if (locked != 0) {
    if (!mRun) {
      return false;
    }
    ++mSkippedRefreshes;
    if (mSkippedRefreshes == 1 || mSkippedRefreshes % kSkipRecordEvery == 0) {
      if (locked == -3) {
        Log::writeError(kAgentLogModule, kAgentCategory,
                        "频道 %s 打不开master互斥量%s，跳过本次master地址刷新，已连续跳过%u次——"
                        "CProgramEntityCtrl::notifyLoop()",
                        mDisplayName.c_str(), mMasterMutexName.c_str(), mSkippedRefreshes);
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
  *createResult = block.create(mMasterBlockName, kMasterBlockSize);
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
      mMasterPort = wire::LoadU16(content + kMasterBlockPortOffset);
    } else {
      // Shorter than a block: as good as none.
      mMasterPort = 0;
      std::memset(mMasterIp, 0, sizeof mMasterIp);
    }
    block.close();
  }
  return true;
}

void CMasterNotifier::writeStdoutLine(const char* line, int length, size_t capacity) {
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
