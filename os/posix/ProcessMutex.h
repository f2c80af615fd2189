#pragma once
// A mutex that lives inside memory shared between processes (a
// NamedSharedBlock) and locks across all of them. It is robust: when its
// holder dies, the next lock() takes it over and reports success, so a killed
// process never blocks the others. It is not recursive: a thread that locks
// it again while holding it gets -2 instead of a deadlock, and unlock() by a
// thread that does not hold it has no effect.
//
// Layout: 64 bytes, 8-byte aligned; bytes 0-55 the system mutex, bytes
// 56-59 the ready marker, bytes 60-63 the holder's thread id. Processes that
// share one must be builds for the same system and word size.
//
// Lifetime: the memory starts zero-filled (not ready); the block's
// initialiser calls init() once, before any other party can reach it. A
// ready mutex is never destroyed: its block is zero-filled again before it
// is reused. Thread-safe once ready; the ready marker is written only by
// init().

#include <atomic>
#include <cstdint>

namespace os {

class ProcessMutex {
 public:
  // Wait value of lock() that never times out.
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  // Trivial, so that zero-filled shared memory already is a (not ready)
  // ProcessMutex; init() makes it usable.
  ProcessMutex() = default;
  ProcessMutex(const ProcessMutex&) = delete;
  ProcessMutex& operator=(const ProcessMutex&) = delete;

  // Sets up the system mutex on zero-filled memory. False when the system
  // refuses or the mutex is ready already.
  bool init();
  bool isReady() const;

  // 0 when acquired (also when taken over from a holder that died), -1 when
  // `milliseconds` passed first (0 only tries; kInfinite waits without
  // limit), -2 when not ready, on a second lock by the holding thread, or on
  // any other failure.
  int32_t lock(uint32_t milliseconds);
  // True when the calling thread held the mutex and released it.
  bool unlock();

 private:
  alignas(8) unsigned char mNative[56];  // the system mutex; set up by init()
  std::atomic<uint32_t> mReady;          // written by init() only
  // Thread id of the holder, 0 when released; written only by the holder.
  // Stays behind when the holder dies, until the next one takes over.
  std::atomic<uint32_t> mOwner;
};

static_assert(sizeof(ProcessMutex) == 64, "ProcessMutex is part of shared layouts");
static_assert(alignof(ProcessMutex) == 8, "ProcessMutex is part of shared layouts");

}  // namespace os
