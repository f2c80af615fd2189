#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/CMemberThread.h"
#include "agent/CNamedMutex.h"
#include "agent/CUdpSocket.h"
#include "platform/common/SleepWithWakeup.h"

namespace Pelvane {
namespace Ortolan {

// A channel's notify thread: while the agent's presence object is missing,
// it sends the master a notice once a second, so that the master brings the
// agent back. It reads the master's address from the master's block, at the
// first cycle and every kRefreshEvery cycles of all notifiers in the process,
// and after each cycle wakes the channel's connect thread.
//
// Calling order: construct, start() until it succeeds, requestStop() and
// stop() (either or both, any number of times), destroy.
//
// Constant after construction: mPid, mCid, mDisplayName, mConnectSleeper.
// mPresencePath, mMasterMutexName and mMasterBlockName are set by start()
// before the thread runs, then constant.
// Every other member is the notify thread's alone, but for the thread-safe
// mRun, mSleeper and mThread.
class CMasterNotifier {
 public:
  // connectSleeper: woken after every cycle; outlives the notifier.
  CMasterNotifier(const uint8_t pid[4], uint32_t cid, const std::string& displayName,
                  CSleepWithWakeup* connectSleeper);
  // Stops the thread and waits for it.
  ~CMasterNotifier();

  CMasterNotifier(const CMasterNotifier&) = delete;
  CMasterNotifier& operator=(const CMasterNotifier&) = delete;

  // True once the thread was started (it then runs until stopped).
  bool started() const { return static_cast<bool>(mThread.getHandle()); }
  // Starts the thread watching presencePath; on failure errno holds the
  // system's reason. Not while the thread runs.
  bool start(const std::string& presencePath);
  // Asks the thread to end, without waiting.
  void requestStop();
  // Asks the thread to end and waits until it has.
  void stop();

  // The master's mutex and block (names as ObjectNames.h takes them) for the
  // notifiers of this process started from now on: kMasterMutexName and
  // kMasterBlockName, unless a process that runs channels with no master at
  // all (a fuzz target, the soak) names objects of its own, so as to stay
  // clear of the machine's and of whoever tampers with them.
  static void UseMasterObjects(const std::string& mutexName, const std::string& blockName);

  static constexpr uint32_t kNotifyPauseMs = 1000;
  static constexpr int32_t kRefreshEvery = 1800;
  // The longest a refresh waits for the master's mutex, held by another
  // process, before that cycle goes without it; waited in slices so that a
  // stop ends the wait within one slice.
  static constexpr uint32_t kMasterWaitMs = 500;
  static constexpr uint32_t kMasterWaitSliceMs = 20;
  // Of a run of refreshes skipped in a row, the first and every this many
  // get a record.
  static constexpr uint32_t kSkipRecordEvery = 60;

 private:
  uint32_t notifyLoop();
  // Re-reads the master's address from its shared block under the master's
  // mutex, opening the mutex first if need be. False when it did not run
  // (mutex not opened or not taken in time, or stop asked); otherwise
  // *createResult is what opening the block returned.
  bool refreshMasterAddress(int32_t* createResult);
  // 0 when the master's mutex is held now; as CNamedMutex::lock() otherwise.
  int32_t lockMasterMutex();
  void sendNotice();
  // One line, formatted into a buffer of `capacity` bytes, to standard
  // output, never waiting; a dropped one gets a record when it starts a run
  // of dropped lines. A line cut by the formatting is not written.
  void writeStdoutLine(const char* line, int length, size_t capacity);

  uint8_t mPid[4];
  const uint32_t mCid;
  const std::string mDisplayName;
  CSleepWithWakeup* const mConnectSleeper;
  std::string mPresencePath;
  std::string mMasterMutexName;
  std::string mMasterBlockName;
  std::atomic<bool> mRun;  // set by start(), cleared by requestStop()
  CSleepWithWakeup mSleeper;  // thread-safe; woken by requestStop()
  CNamedMutex mMasterMutex;
  char mMasterIp[16];  // not always NUL-terminated
  uint16_t mMasterPort;
  uint32_t mSkippedRefreshes;  // refreshes skipped in a row
  bool mDroppingStdout;        // the last line was dropped
  CUdpSocket mUdpSocket;
  // Last: ends before the members its loop uses.
  CMemberThread mThread;
};

}  // namespace Ortolan
}  // namespace Pelvane
