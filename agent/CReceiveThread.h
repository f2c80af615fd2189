#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/common/Thread.h"

namespace Pelvane {
namespace Ortolan {

class CProgramEntityCtrl;

// Holder of a program entity's receive thread, which reads the agent's
// framed messages from the entity's pipe and hands profiles and frames to
// the entity's channel. One thread at a time; started anew on every
// connection.
//
// Message envelope, little-endian: i32 length of the whole message (8 to
// 10 MiB), i32 type (4 profile, 5 frame, others skipped), payload.
//
// Constant after construction: mOwner. mRunning is written by the connect
// thread and read by the receive thread. mThread is used only by the connect
// thread (start, stop).
class CReceiveThread {
 public:
  explicit CReceiveThread(CProgramEntityCtrl* owner);
  // The owner stops the thread first.
  ~CReceiveThread();

  CReceiveThread(const CReceiveThread&) = delete;
  CReceiveThread& operator=(const CReceiveThread&) = delete;

  // Starts a new receive thread. False, with nothing changed, when the
  // thread cannot be created. Called only after stop().
  bool start();
  // Asks the thread to end before its next message and waits until it has.
  // Always true.
  bool stop();

  static constexpr int32_t kMaxMessageLength = 10485760;
  static constexpr int32_t kFixedBufferSize = 512000;
  static constexpr int32_t kMinMessageLength = 8;

 private:
  class Runner;

  uint32_t receiveLoop();
  // Turns one message into a profile or frame and hands it to the channel.
  void dispatch(int32_t type, const uint8_t* message, int32_t length);

  CProgramEntityCtrl* const mOwner;
  std::atomic<bool> mRunning;
  std::unique_ptr<CThread> mThread;  // null when no thread is held
};

}  // namespace Ortolan
}  // namespace Pelvane
