#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/CMasterNotifier.h"
#include "agent/CMemberThread.h"
#include "agent/CReceiveThread.h"
#include "agent/CRetryRecordThrottle.h"
#include "os/PipeClient.h"
#include "platform/common/Lock.h"
#include "platform/common/SleepWithWakeup.h"
#include "receiver/ProgramId.h"

namespace Pelvane {
namespace Ortolan {

class IChannelDataArrived;

// One channel's link to the local streaming agent: keeps the agent's pipe
// connected (connect thread), reads it (receive thread) and, through its
// CMasterNotifier, tells the master once a second while the agent's
// presence object is missing (notify thread).
//
// Calling order: construct, start() until it succeeds, stop() once, destroy.
// stop() runs on the thread that drops the channel, never on one of the
// entity's own.
//
// Constant after construction: mPid, mCid, mDisplayName, mEventName,
// mLocalIp, mRegionId, mPayloadUrl. mPipeName and mPipeDir are set by
// start() before any thread runs, then constant.
// The receive thread (a friend) reads mDisplayName and mPipe and delivers
// into mChannel under mChannelLock; it clears mConnected and wakes
// mConnectSleeper when the link fails.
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
  // A pipe whose server is not trusted is tried again after a pause that
  // doubles from kRetryPauseMs up to this; the connect sleeper cuts it short
  // for stop().
  static constexpr uint32_t kRefusedPauseMaxMs = 2000;

 private:
  friend class CReceiveThread;

  // 2 already connected, 1 opened now, 0 failed, 3 refused: the server's
  // account is not trusted.
  int32_t connectToListenPipe();
  uint32_t connectLoop();
  // One pass of connectLoop; false once destroy() has run.
  bool connectStep();
  // The record of an exception in a pass, unless the throttle holds it back.
  void writeLoopFailure(const char* what);
  // Run by the connect thread once stop() asked for it.
  void destroy();
  // Closes the pipe under mPipeLock.
  void closePipe() EXCLUDES(mPipeLock, mChannelLock);

  uint8_t mPid[4];
  uint32_t mCid;
  std::string mDisplayName;
  CLock mChannelLock;
  IChannelDataArrived* mChannel GUARDED_BY(mChannelLock);  // null once stop() ran
  std::string mPipeName;
  std::string mPipeDir;
  std::string mEventName;  // names the presence file in mPipeDir
  os::PipeClient mPipe;  // closed only under mPipeLock; opened by the connect thread while no reader runs
  std::string mLocalIp;
  [[maybe_unused]] uint32_t mRegionId;  // kept as the channel passed it; nothing reads it
  std::string mPayloadUrl;
  CReceiveThread mReceiveThread;  // started, stopped and reaped by the connect thread
  CSleepWithWakeup mConnectSleeper;  // thread-safe; woken by stop(), the notify and receive threads
  CMasterNotifier mNotifier;  // started by start(), stopped by stop() and destroy()
  CMemberThread mConnectThread;
  CRetryRecordThrottle mRetryRecords;  // connect thread only
  std::atomic<bool> mConnected;      // set by the connect thread, cleared by a failing receive thread
  std::atomic<bool> mConnectRun;     // set by start(), never cleared
  std::atomic<bool> mStopRequested;  // set by stop(), read by the connect thread
  CLock mPipeLock;
  // Connect thread only: the account of the refusal last recorded, empty
  // when the last attempt was no refusal, and the pause before the next.
  std::string mRefusedAccount;
  uint32_t mRefusedPauseMs;
  const char* mStartFailure;  // the thread calling start() only
  int32_t mStartError;        // the thread calling start() only
};

}  // namespace Ortolan
}  // namespace Pelvane
