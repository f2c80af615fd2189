#pragma once
// Fails a test that hangs: a deadlock would otherwise only show as a ctest
// time-out, without saying which test and after which step.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
 public:
  explicit Watchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(30))
      : mWhat(std::move(what)), mThread([this, limit] { watch(limit); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mDone = true;
    }
    mChanged.notify_all();
    mThread.join();
  }

  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (!mChanged.wait_for(lock, limit, [this] { return mDone; })) {
      std::fprintf(stderr, "watchdog: %s did not finish within %lld s (deadlock?)\n", mWhat.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      std::abort();
    }
  }

  const std::string mWhat;
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mDone = false;  // guarded by mMutex
  std::thread mThread;
};
