#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/CMemberThread.h"
#include "agent/CNamedMutex.h"
#include "agent/CReceiveThread.h"
#include "agent/CRetryRecordThrottle.h"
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
// mLocalIp, mRegionId, mPayloadUrl. mPipeName and mPipeDir are set by
// start() before any thread runs, then constant.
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
  static constexpr uint32_t kNotifyPauseMs = 1000;
  static constexpr int32_t kRefreshEvery = 1800;
  static constexpr uint32_t kMasterBlockSize = 18;
  static constexpr int32_t kNoticeCommand = 100;
  // The longest a refresh waits for the master's mutex, held by another
  // process, before that cycle goes without it; waited in slices so that a
  // stop ends the wait within one slice.
  static constexpr uint32_t kMasterWaitMs = 500;
  static constexpr uint32_t kMasterWaitSliceMs = 20;
  // Of a run of refreshes skipped in a row, the first and every this many
  // get a record.
  static constexpr uint32_t kSkipRecordEvery = 60;

 private:
  friend class CReceiveThread;

  // 2 already connected, 1 opened now, 0 failed, 3 refused: the server's
  // account is not trusted.
  int32_t connectToListenPipe();
  uint32_t connectLoop(uint32_t argument);
  // One pass of connectLoop; false once destroy() has run.
  bool connectStep();
  // The record of an exception in a pass, unless the throttle holds it back.
  void writeLoopFailure(const char* what);
  uint32_t notifyLoop(uint32_t argument);
  // Run by the connect thread once stop() asked for it.
  void destroy();
  // Re-reads the master's address from its shared block under the master's
  // mutex, opening the mutex first if need be. False when it did not run
  // (mutex not opened or not taken in time, or stop asked); otherwise
  // *createResult is what opening the block returned.
  bool refreshMasterAddress(int32_t* createResult);
  // 0 when the master's mutex is held now; as CNamedMutex::lock() otherwise.
  int32_t lockMasterMutex();
  // One line, formatted into a buffer of `capacity` bytes, to standard
  // output, never waiting; a dropped one gets a record when it starts a run
  // of dropped lines. A line cut by the formatting is not written.
  void writeStdoutLine(const char* line, int length, size_t capacity);
  // Closes the pipe under mPipeLock.
  void closePipe();

  uint8_t mPid[4];
  uint32_t mCid;
  std::string mDisplayName;
  CLock mChannelLock;
  IChannelDataArrived* mChannel;  // guarded by mChannelLock; null once stop() ran
  std::string mPipeName;
  std::string mPipeDir;
  std::string mEventName;  // names the presence file in mPipeDir
  os::PipeClient mPipe;  // closed only under mPipeLock; opened by the connect thread while no reader runs
  std::string mLocalIp;
  uint32_t mRegionId;
  std::string mPayloadUrl;
  CReceiveThread mReceiveThread;  // started, stopped and reaped by the connect thread
  CMemberThread mNotifyThread;
  std::atomic<bool> mNotifyRun;     // cleared by stop() and destroy(), read by the notify thread
  CSleepWithWakeup mNotifySleeper;  // thread-safe; woken by destroy()
  CMemberThread mConnectThread;
  CRetryRecordThrottle mRetryRecords;  // connect thread only
  CSleepWithWakeup mConnectSleeper;  // thread-safe; woken by stop(), the notify and receive threads
  std::atomic<bool> mConnected;      // set by the connect thread, cleared by a failing receive thread
  std::atomic<bool> mConnectRun;     // set by start(), never cleared
  std::atomic<bool> mStopRequested;  // set by stop(), read by the connect thread
  CLock mPipeLock;
  // Connect thread only: the account of the refusal last recorded, empty
  // when the last attempt was no refusal, and the pause before the next.
  std::string mRefusedAccount;
  uint32_t mRefusedPauseMs;
  CNamedMutex mMasterMutex;  // thread-safe; created and used by the notify thread
  const char* mStartFailure;  // the thread calling start() only
  int32_t mStartError;        // the thread calling start() only
  char mMasterIp[16];     // notify thread only; not always NUL-terminated
  uint16_t mMasterPort;   // notify thread only
  uint32_t mSkippedRefreshes;  // notify thread only; refreshes skipped in a row
  bool mDroppingStdout;        // notify thread only; the last line was dropped
  CUdpSocket mUdpSocket;  // notify thread only, after construction
};

}  // namespace Ortolan
}  // namespace Pelvane
