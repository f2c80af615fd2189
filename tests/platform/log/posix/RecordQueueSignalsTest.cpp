// The writer thread starts with the module, before a host blocks the
// signals it waits for: it must never be the thread such a signal lands on.

#include "platform/log/RecordQueue.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace log_writer {
namespace {

TEST(RecordQueueSignalsTest, TheWriterThreadTakesNoSignalMeantForTheProcess) {
  sigset_t starter;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &starter), 0);
  // The starting thread blocks none of them, so the writer cannot have them
  // blocked by inheritance.
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ASSERT_EQ(::sigismember(&starter, signal), 0) << signal;

  std::promise<sigset_t> writerMask;
  bool taken = false;
  {
    RecordQueue queue(8, [&](const RecordQueue::Slot&) {
      if (std::exchange(taken, true)) return;
      sigset_t mask;
      ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      writerMask.set_value(mask);
    });
    RecordQueue::Slot* slot = queue.reserve();
    ASSERT_NE(slot, nullptr);
    slot->line.append(std::string("x"));
    queue.publish(slot);
    std::future<sigset_t> mask = writerMask.get_future();
    ASSERT_EQ(mask.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const sigset_t writer = mask.get();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGCHLD}) {
      EXPECT_EQ(::sigismember(&writer, signal), 1) << signal;
    }
    // A fault on the writer still reaches its handler.
    for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      EXPECT_EQ(::sigismember(&writer, signal), 0) << signal;
    }
  }
  sigset_t after;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  EXPECT_EQ(::sigismember(&after, SIGTERM), 0);
}

}  // namespace
}  // namespace log_writer
