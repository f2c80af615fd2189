// Lock faults that scripts/thread-safety must report, one of each kind the
// project's locks are annotated for. Never built; only analysed, with
// clang's -verify matching each expected warning to its line.

#include <boost/thread/condition_variable.hpp>
#include <mutex>

#include "platform/common/AutoLock.h"
#include "platform/common/BoostMutex.h"
#include "platform/common/CountedLock.h"
#include "platform/common/Lock.h"
#include "platform/common/Mutex.h"
#include "platform/common/ThreadAnnotations.h"

namespace {

class Faults {
 public:
  void unguardedWrite() {
    mCount = 1;  // expected-warning {{writing variable 'mCount' requires holding mutex 'mLock' exclusively}}
  }
  void guardedWrite() {
    CAutoLock hold(&mLock);
    mCount = 1;
  }
  int afterUnlock() {
    CountedLock hold(mBoost);
    hold.unlock();
    return mFlag;  // expected-warning {{reading variable 'mFlag' requires holding mutex 'mBoost'}}
  }
  void waitUnderLock() {
    CountedLock hold(mBoost);
    while (!mFlag) mWake.wait(hold.native());
  }
  void stdWrongLock() {
    MutexLock hold(mOther);
    mText = 2;  // expected-warning {{writing variable 'mText' requires holding mutex 'mStd' exclusively}}
  }
  void sharedWrite() {
    SharedMutexLock hold(mShared);
    mTable = 3;  // expected-warning {{writing variable 'mTable' requires holding shared mutex 'mShared' exclusively}}
  }
  void needsLock() REQUIRES(mLock) { mCount = 4; }
  void callsWithoutLock() {
    needsLock();  // expected-warning {{calling function 'needsLock' requires holding mutex 'mLock' exclusively}}
  }
  void leavesHeld() {
    mLock.lock();  // expected-note {{mutex acquired here}}
  }  // expected-warning {{mutex 'mLock' is still held at the end of function}}
  void takesTwice() {
    UniqueMutexLock hold(mStd);  // expected-note {{mutex acquired here}}
    mStd.lock();  // expected-warning {{acquiring mutex 'mStd' that is already held}}
    mStd.unlock();
  }
  void wrongOrder() {
    MutexLock inner(mOther);
    MutexLock outer(mStd);  // expected-warning {{mutex 'mStd' must be acquired before 'mOther'}}
  }

 private:
  CLock mLock;
  int mCount GUARDED_BY(mLock) = 0;
  BoostMutex mBoost;
  boost::condition_variable mWake;
  bool mFlag GUARDED_BY(mBoost) = false;
  Mutex<std::mutex> mStd;
  Mutex<std::mutex> mOther ACQUIRED_AFTER(mStd);
  int mText GUARDED_BY(mStd) = 0;
  SharedMutex<std::shared_mutex> mShared;
  int mTable GUARDED_BY(mShared) = 0;
};

}  // namespace
