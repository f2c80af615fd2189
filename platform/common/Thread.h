#pragma once
// Base class of a thread whose body is a virtual operation.
//
// A derived class must wait for its thread in its own destructor
// (waitThreadExit(kInfiniteWait)): by the time the base destructor runs, the
// derived part that threadBody() uses is already gone. The base destructor
// still joins a thread it finds running, so no thread outlives the object it
// runs on; it is never detached.
// A CThread must not be destroyed from its own thread. An exception out of
// threadBody() ends the thread with kExceptionExitCode; it never ends the
// process. SIGPIPE is blocked on every thread it starts.

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/common/BoostMutex.h"
#include "platform/common/SysEvent.h"

class CThread {
 public:
  // A waitable reference to one started thread. It becomes signalled when the
  // thread's body has returned and stays valid, and signalled, after the
  // CThread is gone. Default-constructed (never started): empty.
  class Handle {
   public:
    Handle() = default;
    explicit operator bool() const { return mEnded != nullptr; }
    // True when the thread has ended, false on time-out or for an empty handle.
    bool wait(uint32_t milliseconds) const;

   private:
    friend class CThread;
    explicit Handle(std::shared_ptr<CSysEvent> ended) : mEnded(std::move(ended)) {}
    std::shared_ptr<CSysEvent> mEnded;  // manual-reset, set once by the thread
  };

  // restartable: whether run() may start the body again once the previous
  // thread has ended. When false, the object runs its body at most once.
  explicit CThread(bool restartable);
  virtual ~CThread();

  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Starts a new thread that runs threadBody(). False when a thread of this
  // object still runs, when it already ran and is not restartable, or when
  // the system could not create the thread (errno then holds its reason).
  bool run();

  // The most recently started thread; empty when none was ever started.
  Handle getHandle() const;

  // True once the most recently started thread has ended (and been joined),
  // false when `milliseconds` passed first or no thread was ever started.
  // kInfiniteWait returns only after the thread has ended.
  bool waitThreadExit(uint32_t milliseconds);

  // threadBody()'s result, once the most recently started thread has ended.
  std::optional<uint32_t> exitCode() const;

  static constexpr uint32_t kExceptionExitCode = 0xFFFFFFFFu;

 protected:
  virtual uint32_t threadBody() = 0;

 private:
  // Joins the thread of the run whose end `ended` signals, if it is still
  // the current one and not yet joined.
  void reap(const std::shared_ptr<CSysEvent>& ended);

  const bool mRestartable;  // constant after construction
  mutable BoostMutex mMutex;
  boost::thread mThread GUARDED_BY(mMutex);
  std::shared_ptr<CSysEvent> mCurrentEnd GUARDED_BY(mMutex);  // null before the first run
  std::atomic<uint32_t> mExitCode{0};      // written by the thread before it signals its end
};

// Waits until the thread behind `handle` has ended: true when it has, false
// on time-out; false at once for an empty handle.
bool waitForThreadHandle(const CThread::Handle& handle, uint32_t milliseconds);
