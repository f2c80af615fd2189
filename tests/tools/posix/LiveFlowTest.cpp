// The live flow's writes to a connection it writes itself: the messages of
// one burst in one write at flush(), and whatever the socket does not take
// left to the session, so that the receiver reads the same bytes in the same
// order however they were written.

#include "tools/agent/LiveFlow.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

using tools::agent::LiveFlow;
using tools::agent::Message;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

Message message(size_t size, uint8_t fill) {
  auto bytes = std::make_shared<Bytes>(size);
  for (size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<uint8_t>(fill + i * 7);
  return bytes;
}

void append(Bytes* to, const Message& m) { to->insert(to->end(), m->begin(), m->end()); }

// A connected pair: the flow writes end 0 (non-blocking, as the sessions
// hand it over), the test reads end 1.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd) != 0) fd[0] = fd[1] = -1;
  }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  // What is readable now, without waiting.
  Bytes readNow() const {
    Bytes got;
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.insert(got.end(), buffer, buffer + n);
    }
  }
};

// What a session does with its queue: writes each message from its offset
// on, waiting for the socket, until none comes within the wait.
void serveQueue(LiveFlow& flow, const std::shared_ptr<LiveFlow::Subscriber>& subscriber, int fd) {
  for (int rounds = 0; rounds < 10000; ++rounds) {
    size_t offset = 0;
    const Message m = flow.next(subscriber, 100, &offset);
    if (!m) return;
    while (offset < m->size()) {
      const ssize_t n = ::send(fd, m->data() + offset, m->size() - offset, MSG_NOSIGNAL);
      if (n > 0) {
        offset += static_cast<size_t>(n);
      } else {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 1000) <= 0) return;
      }
    }
    flow.done(subscriber);
  }
}

class LiveFlowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(pair.fd[0], 0); }

  Pair pair;
  LiveFlow flow;
};

TEST_F(LiveFlowTest, ABurstGoesOutInOneWriteAtTheFlush) {
  const Message profile = message(100, 1);
  flow.publishProfile(profile);
  const auto subscriber = flow.join(pair.fd[0]);
  // The profile comes through the session's queue.
  serveQueue(flow, subscriber, pair.fd[0]);
  Bytes expected;
  append(&expected, profile);
  EXPECT_EQ(pair.readNow(), expected);

  expected.clear();
  const Message frames[] = {message(5000, 2), message(300, 3), message(301, 4), message(12, 5)};
  for (size_t i = 0; i < 4; ++i) {
    flow.publishFrame(frames[i], i == 0);
    append(&expected, frames[i]);
  }
  EXPECT_TRUE(pair.readNow().empty()) << "written before the flush";
  flow.flush();
  EXPECT_EQ(pair.readNow(), expected);
  size_t offset = 0;
  EXPECT_EQ(flow.next(subscriber, 0, &offset), nullptr) << "the session was left something";
  flow.flush();
  EXPECT_TRUE(pair.readNow().empty());

  // A publisher that does not flush for long: written once that much waits.
  expected.clear();
  for (size_t i = 0; i < LiveFlow::kMaxPendingMessages; ++i) {
    const Message m = message(10, static_cast<uint8_t>(i));
    flow.publishFrame(m, false);
    append(&expected, m);
  }
  EXPECT_EQ(pair.readNow(), expected);
  flow.leave(subscriber);
}

TEST_F(LiveFlowTest, WhatTheSocketDoesNotTakeTheSessionFinishesInOrder) {
  const int small = 4096;
  ASSERT_EQ(::setsockopt(pair.fd[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  flow.publishProfile(message(64, 9));
  const auto subscriber = flow.join(pair.fd[0]);
  Bytes expected;
  append(&expected, message(64, 9));
  serveQueue(flow, subscriber, pair.fd[0]);
  // Bursts far over the socket's buffer, flushed while the reader is slow.
  for (int burst = 0; burst < 5; ++burst) {
    for (int i = 0; i < 6; ++i) {
      const Message m = message(static_cast<size_t>(20000 + burst * 1000 + i), static_cast<uint8_t>(burst * 6 + i));
      flow.publishFrame(m, burst == 0 && i == 0);
      append(&expected, m);
    }
    flow.flush();
  }
  Bytes got;
  std::thread reader([&] {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < until) {
      const Bytes now = pair.readNow();
      got.insert(got.end(), now.begin(), now.end());
      if (now.empty()) std::this_thread::sleep_for(1ms);
    }
  });
  serveQueue(flow, subscriber, pair.fd[0]);
  reader.join();
  EXPECT_FALSE(flow.broken(subscriber));
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes differ from what was published";
  flow.leave(subscriber);
}

TEST_F(LiveFlowTest, AClosedConnectionIsBrokenAtTheFlushAndANewOneStartsAtTheKeptGroup) {
  const Message profile = message(50, 1);
  flow.publishProfile(profile);
  const Message before = message(700, 2);
  flow.publishFrame(before, false);  // no group yet: left out for newcomers
  const Message key = message(900, 3);
  const Message delta = message(400, 4);
  flow.publishFrame(key, true);
  flow.publishFrame(delta, false);

  const auto gone = flow.join(pair.fd[0]);
  serveQueue(flow, gone, pair.fd[0]);
  Bytes expected;
  append(&expected, profile);
  append(&expected, key);
  append(&expected, delta);
  EXPECT_EQ(pair.readNow(), expected);

  ::close(pair.fd[1]);
  pair.fd[1] = -1;
  flow.publishFrame(message(10, 5), false);
  EXPECT_FALSE(flow.broken(gone)) << "broken before anything was written";
  flow.flush();
  EXPECT_TRUE(flow.broken(gone));
  size_t offset = 0;
  EXPECT_EQ(flow.next(gone, 0, &offset), nullptr);
  flow.leave(gone);
  EXPECT_EQ(flow.subscribers(), 0u);
}

}  // namespace
