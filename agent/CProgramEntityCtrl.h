#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "agent/CMemberThread.h"
#include "agent/CNamedMutex.h"
#include "agent/CReceiveThread.h"
#include "agent/CUdpSocket.h"
#include "os/PipeClient.h"
#include "platform/common/Lock.h"
#include "platform/common/SleepWithWakeup.h"
#include "receiver/ProgramId.h"

namespace Pelvane {
namespace Ortolan {

class IChannelDataArrived;

// One channel's link to the local streaming agent: keeps the agent's pipe
// connected (connect thread), reads it (receive thread) and, while the
// agent's presence object is missing, tells the master once a second
// (notify thread).
//
// Calling order: construct, start() until it succeeds, stop() once, destroy.
// stop() runs on the thread that drops the channel, never on one of the
// entity's own.
//
// Constant after construction: mPid, mCid, mDisplayName, mEventName,
// mSemaphoreName, mLocalIp, mRegionId, mPayloadUrl. mPipeName and mPipeDir
// are set by start() before any thread runs, then constant.
// mChannelLock and mPipeLock are never held together.
class CProgramEntityCtrl {
 public:
  CProgramEntityCtrl(const std::string& localIp, const ProgramId& program, uint32_t regionId,
                     const std::string& payloadUrl, IChannelDataArrived* channel);
  ~CProgramEntityCtrl();

  CProgramEntityCtrl(const CProgramEntityCtrl&) = delete;
  CProgramEntityCtrl& operator=(const CProgramEntityCtrl&) = delete;

  // True when the notify and connect threads run. Starts only those that do
  // not run yet, so it may be called again after it returned false.
  bool start();
  // What the last failed start() could not start (a GBK text) and errno.
  const char* startFailure() const { return mStartFailure; }
  int32_t startError() const { return mStartError; }
  // Detaches the channel, makes the connect thread tear the link down and
  // waits until it has ended. Nothing is delivered into the channel after
  // this returns.
  void stop();

  const std::string& displayName() const { return mDisplayName; }

  static constexpr uint32_t kPipeWaitMs = 20;
  static constexpr uint32_t kRetryPauseMs = 50;
  static constexpr uint32_t kConnectedPauseMs = 2000;
  static constexpr uint32_t kNotifyPauseMs = 1000;
  static constexpr int32_t kRefreshEvery = 1800;
  static constexpr uint32_t kMasterBlockSize = 18;
  static constexpr int32_t kNoticeCommand = 100;

 private:
  friend class CReceiveThread;

  // 2 already connected, 1 opened now, 0 failed.
  int32_t connectToListenPipe();
  uint32_t connectLoop(uint32_t argument);
  // One pass of connectLoop; false once destroy() has run.
  bool connectStep();
  uint32_t notifyLoop(uint32_t argument);
  // Run by the connect thread once stop() asked for it.
  void destroy();
  // Re-reads the master's address from its shared block.
  void refreshMasterAddress();
  // Closes the pipe under mPipeLock.
  void closePipe();

  uint8_t mPid[4];
  uint32_t mCid;
  std::string mDisplayName;
  CLock mChannelLock;
  IChannelDataArrived* mChannel;  // guarded by mChannelLock; null once stop() ran
  std::string mPipeName;
  std::string mPipeDir;
  std::string mEventName;
  std::string mSemaphoreName;
  os::PipeClient mPipe;  // closed only under mPipeLock; opened by the connect thread while no reader runs
  std::string mLocalIp;
  uint32_t mRegionId;
  std::string mPayloadUrl;
  CReceiveThread mReceiveThread;  // started, stopped and reaped by the connect thread
  CMemberThread mNotifyThread;
  std::atomic<bool> mNotifyRun;     // cleared by stop() and destroy(), read by the notify thread
  CSleepWithWakeup mNotifySleeper;  // thread-safe; woken by destroy()
  CMemberThread mConnectThread;
  CSleepWithWakeup mConnectSleeper;  // thread-safe; woken by stop(), the notify and receive threads
  std::atomic<bool> mConnected;      // set by the connect thread, cleared by a failing receive thread
  std::atomic<bool> mConnectRun;     // set by start(), never cleared
  std::atomic<bool> mStopRequested;  // set by stop(), read by the connect thread
  CLock mPipeLock;
  CNamedMutex mMasterMutex;  // thread-safe; created in the constructor, used by the notify thread
  const char* mStartFailure;  // the thread calling start() only
  int32_t mStartError;        // the thread calling start() only
  char mMasterIp[16];     // notify thread only; not always NUL-terminated
  uint16_t mMasterPort;   // notify thread only
  CUdpSocket mUdpSocket;  // notify thread only, after construction
};

}  // namespace Ortolan
}  // namespace Pelvane
