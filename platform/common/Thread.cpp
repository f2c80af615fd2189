#include "platform/common/Thread.h"

#include <cxxabi.h>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_types.hpp>
#include <cerrno>
#include <new>
#include <system_error>

#include "os/StandardOutput.h"
#include "os/SystemInfo.h"

bool CThread::Handle::wait(uint32_t milliseconds) const {
  return mEnded != nullptr && mEnded->wait(milliseconds);
}

bool waitForThreadHandle(const CThread::Handle& handle, uint32_t milliseconds) {
  return handle.wait(milliseconds);
}

CThread::CThread(bool restartable) : mRestartable(restartable) {}

CThread::~CThread() {
  boost::thread thread;
  {
    MutexLock hold(mMutex);
    thread = std::move(mThread);
  }
  if (thread.joinable()) {
    thread.join();
  }
}

bool CThread::run() {
  MutexLock hold(mMutex);
  if (mCurrentEnd) {
    if (!mCurrentEnd->wait(0) || !mRestartable) {
      return false;
    }
    if (mThread.joinable()) {
      // Its body has returned; the join only waits for the thread to unwind.
      mThread.join();
    }
  }
  try {
    auto ended = std::make_shared<CSysEvent>(true, false);
    mThread = boost::thread([this, ended] {
      // A host whose standard output or a socket lost its reader must see
      // the module's write fail, not the process die.
      os::blockBrokenPipeSignal();
      uint32_t code = kExceptionExitCode;
      // An exception out of a body would terminate the host, and a swallowed
      // one would leave every waiter waiting.
      try {
        code = threadBody();
      } catch (const abi::__forced_unwind&) {
        throw;
      } catch (...) {
      }
      mExitCode.store(code);
      // Nothing of *this may be touched after this: a waiter may destroy it.
      ended->set();
    });
    mCurrentEnd = std::move(ended);
  } catch (const boost::thread_resource_error& e) {
    errno = os::threadStartError(e.code().value());
    return false;
  } catch (const std::system_error& e) {
    errno = os::threadStartError(e.code().value());
    return false;
  } catch (const std::bad_alloc&) {
    errno = os::outOfMemoryError();
    return false;
  }
  return true;
}

CThread::Handle CThread::getHandle() const {
  MutexLock hold(mMutex);
  return Handle(mCurrentEnd);
}

bool CThread::waitThreadExit(uint32_t milliseconds) {
  std::shared_ptr<CSysEvent> ended;
  {
    MutexLock hold(mMutex);
    ended = mCurrentEnd;
  }
  if (!ended || !ended->wait(milliseconds)) {
    return false;
  }
  reap(ended);
  return true;
}

void CThread::reap(const std::shared_ptr<CSysEvent>& ended) {
  MutexLock hold(mMutex);
  // A later run() may already have joined this thread and started another.
  if (mCurrentEnd == ended && mThread.joinable() && mThread.get_id() != boost::this_thread::get_id()) {
    mThread.join();
  }
}

std::optional<uint32_t> CThread::exitCode() const {
  MutexLock hold(mMutex);
  if (!mCurrentEnd || !mCurrentEnd->wait(0)) {
    return std::nullopt;
  }
  return mExitCode.load();
}
