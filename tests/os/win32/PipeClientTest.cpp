// The client end of an agent's named pipe against a real pipe server made
// here: connecting, reading messages whole and in part, the server going,
// close() ending a read in progress, and a pipe that is not there.

#include "os/PipeClient.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "os/win32/TrustedSids.h"
#include "os/win32/UniqueHandle.h"

namespace {

using os::PipeClient;
using os::PipeConnectResult;
using os::win32::UniqueHandle;

std::string uniquePipePath(const char* tag) {
  static int serial = 0;
  return "\\\\.\\Pipe\\ortolan-test-" + std::to_string(::GetCurrentProcessId()) + "-" + tag + "-" +
         std::to_string(++serial);
}

// A security descriptor from its text; null when the system refuses it.
class Descriptor {
 public:
  explicit Descriptor(const char* sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &mDescriptor, nullptr)) {
      mDescriptor = nullptr;
    }
    mAttributes.nLength = sizeof mAttributes;
    mAttributes.lpSecurityDescriptor = mDescriptor;
    mAttributes.bInheritHandle = FALSE;
  }
  ~Descriptor() { ::LocalFree(mDescriptor); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  bool valid() const { return mDescriptor != nullptr; }
  SECURITY_ATTRIBUTES* attributes() { return mDescriptor != nullptr ? &mAttributes : nullptr; }

 private:
  PSECURITY_DESCRIPTOR mDescriptor = nullptr;
  SECURITY_ATTRIBUTES mAttributes{};
};

// One outbound message-mode instance of a named pipe, as an agent makes it,
// with the given security or the default.
class PipeServer {
 public:
  explicit PipeServer(const std::string& path, DWORD instances = 1, SECURITY_ATTRIBUTES* security = nullptr)
      : mPath(path),
        mPipe(::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_MESSAGE | PIPE_WAIT, instances,
                                 65536, 65536, 0, security)) {}

  bool valid() const { return mPipe.valid(); }
  const std::string& path() const { return mPath; }

  // After a client opened the instance.
  bool accept() {
    return ::ConnectNamedPipe(mPipe.get(), nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
  }

  bool send(const std::string& message) {
    DWORD written = 0;
    return ::WriteFile(mPipe.get(), message.data(), static_cast<DWORD>(message.size()), &written, nullptr) &&
           written == message.size();
  }

  void close() { mPipe.reset(); }

 private:
  std::string mPath;
  UniqueHandle mPipe;
};

// A client connected to a fresh server.
class ConnectedPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mServer.valid()) << ::GetLastError();
    int32_t error = 0;
    ASSERT_EQ(mClient.connect(mServer.path(), 20, &error), PipeConnectResult::kConnected) << error;
    ASSERT_TRUE(mServer.accept()) << ::GetLastError();
  }

  // The chunks that reads of `size` bytes return until `total` bytes came,
  // a read failed, or `maxReads` reads were made.
  std::vector<std::string> readChunks(uint32_t size, size_t total, int maxReads) {
    std::vector<std::string> chunks;
    std::vector<char> buffer(size);
    size_t got = 0;
    for (int i = 0; i < maxReads && got < total; ++i) {
      int32_t error = 0;
      const int32_t count = mClient.read(buffer.data(), size, &error);
      if (count <= 0) break;
      chunks.emplace_back(buffer.data(), static_cast<size_t>(count));
      got += static_cast<size_t>(count);
    }
    return chunks;
  }

  PipeServer mServer{uniquePipePath("connected")};
  PipeClient mClient;
};

struct ReadCase {
  const char* name;
  std::vector<std::string> messages;
  uint32_t readSize;
};

class PipeReads : public ConnectedPipe, public ::testing::WithParamInterface<ReadCase> {};

// The client reads a byte stream: messages may come joined, a larger one in
// pieces of the buffer's size, and nothing is lost or repeated.
TEST_P(PipeReads, DeliverTheBytesOfEveryMessageInOrder) {
  const ReadCase& c = GetParam();
  std::string sent;
  for (const std::string& message : c.messages) {
    ASSERT_TRUE(mServer.send(message));
    sent += message;
  }
  // Left readable after the server has gone; a lost byte then ends the
  // reads instead of waiting for ever.
  mServer.close();
  const std::vector<std::string> chunks = readChunks(c.readSize, sent.size(), 100);
  std::string got;
  for (const std::string& chunk : chunks) {
    EXPECT_LE(chunk.size(), c.readSize);
    got += chunk;
  }
  EXPECT_EQ(got, sent);
  EXPECT_GE(chunks.size(), (sent.size() + c.readSize - 1) / c.readSize);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, PipeReads,
    ::testing::Values(ReadCase{"OneMessage", {"abcd"}, 64},
                      ReadCase{"SeveralMessages", {"abc", "defgh", "i"}, 64},
                      // Larger than the buffer: the rest comes with the next reads.
                      ReadCase{"PartialReads", {"0123456789", "xy"}, 4},
                      ReadCase{"ExactFit", {"wxyz", "q"}, 4},
                      ReadCase{"OneByteAtATime", {"abc", "de"}, 1},
                      // Not the end of the pipe: the next message follows.
                      ReadCase{"EmptyMessageBetween", {"before", "", "after"}, 16},
                      ReadCase{"LargeMessage", {std::string(60000, 'm'), "tail"}, 4096}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(ConnectedPipe, ServerGoneIsPeerClosedAfterWhatItSent) {
  ASSERT_TRUE(mServer.send("last"));
  mServer.close();
  EXPECT_EQ(readChunks(16, 4, 4), std::vector<std::string>{"last"});
  char buffer[16];
  int32_t error = 0;
  EXPECT_EQ(mClient.read(buffer, sizeof buffer, &error), -1);
  EXPECT_EQ(error, ERROR_BROKEN_PIPE);
}

TEST_F(ConnectedPipe, CloseFromAnotherThreadEndsABlockedRead) {
  auto reader = std::async(std::launch::async, [this] {
    char buffer[16];
    int32_t error = 0;
    const int32_t got = mClient.read(buffer, sizeof buffer, &error);
    return std::make_pair(got, error);
  });
  // Give the read time to block; close() must end it however far it got.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  mClient.close();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto result = reader.get();
  EXPECT_EQ(result.first, -1);
  EXPECT_EQ(result.second, ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(mClient.isOpen());

  // Later reads fail at once, and the client can connect again.
  char buffer[4];
  int32_t error = 0;
  EXPECT_EQ(mClient.read(buffer, sizeof buffer, &error), -1);
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
}

TEST_F(ConnectedPipe, ClosedClientReleasesThePipe) {
  mClient.close();
  // The server's next write sees its client gone.
  EXPECT_FALSE(mServer.send("x"));
  const DWORD code = ::GetLastError();
  EXPECT_TRUE(code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) << code;
}

TEST_F(ConnectedPipe, SecondConnectWhileOpenIsRefused) {
  int32_t error = 0;
  EXPECT_EQ(mClient.connect(mServer.path(), 20, &error), PipeConnectResult::kOpenFailed);
  EXPECT_EQ(error, ERROR_PIPE_CONNECTED);
  EXPECT_TRUE(mClient.isOpen());
}

TEST(PipeClientTest, ReadBeforeAnyConnectIsBadHandle) {
  PipeClient client;
  char buffer[4];
  int32_t error = 0;
  EXPECT_EQ(client.read(buffer, sizeof buffer, &error), -1);
  EXPECT_EQ(error, ERROR_INVALID_HANDLE);
  EXPECT_FALSE(client.isOpen());
}

TEST(PipeClientTest, MissingPipeIsAWaitFailure) {
  PipeClient client;
  int32_t error = 0;
  EXPECT_EQ(client.connect(uniquePipePath("missing"), 20, &error), PipeConnectResult::kWaitFailed);
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(client.isOpen());
}

TEST(PipeClientTest, EveryInstanceBusyIsAWaitFailure) {
  PipeServer server(uniquePipePath("busy"));
  ASSERT_TRUE(server.valid());
  PipeClient first;
  int32_t error = 0;
  ASSERT_EQ(first.connect(server.path(), 20, &error), PipeConnectResult::kConnected) << error;
  PipeClient second;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second.connect(server.path(), 20, &error), PipeConnectResult::kWaitFailed);
  EXPECT_TRUE(error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY) << error;
  // It waited for an instance rather than giving up at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10));
}

TEST(PipeClientTest, ReconnectsAfterClose) {
  const std::string path = uniquePipePath("again");
  PipeServer server(path, 2);
  ASSERT_TRUE(server.valid());
  PipeClient client;
  int32_t error = 0;
  ASSERT_EQ(client.connect(path, 20, &error), PipeConnectResult::kConnected) << error;
  client.close();
  PipeServer next(path, 2);
  ASSERT_TRUE(next.valid());
  ASSERT_EQ(client.connect(path, 20, &error), PipeConnectResult::kConnected) << error;
  ASSERT_TRUE(next.accept());
  ASSERT_TRUE(next.send("again"));
  char buffer[16];
  EXPECT_EQ(client.read(buffer, sizeof buffer, &error), 5);
  EXPECT_EQ(std::string(buffer, 5), "again");
}

// The pipe's owner decides, read through the client's own handle; the
// server's process is never opened. Which owners an elevated or a service
// account would give its pipe is what the cases set: the owner in the
// descriptor, and a DACL that lets others only read, as services set it.
// Where Wine lets a process make an object owned by an account it is not
// (Windows would need SeRestorePrivilege), the refused case is real; the
// decision over those SIDs alone is in TrustedSidsTest.
TEST(PipeOwnerTest, TrustedOwnersAreAcceptedOthersRefusedByName) {
  struct Case {
    const char* sddl;
    const char* refusedAccount;  // null: accepted
  };
  const Case cases[] = {
      {"D:(A;;GA;;;WD)", nullptr},                   // default owner: this process's account
      {"O:BAD:(A;;GR;;;WD)(A;;GA;;;BA)", nullptr},  // the Administrators group
      {"O:SYD:(A;;GR;;;WD)(A;;GA;;;SY)", nullptr},  // LocalSystem
      {"O:S-1-5-21-1111-2222-3333-4444D:(A;;GA;;;WD)", "S-1-5-21-1111-2222-3333-4444"},
      {"O:LSD:(A;;GR;;;WD)", "S-1-5-19"},  // LocalService, unless listed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sddl);
    Descriptor descriptor(c.sddl);
    ASSERT_TRUE(descriptor.valid()) << ::GetLastError();
    PipeServer server(uniquePipePath("owner"), 1, descriptor.attributes());
    if (!server.valid()) {
      // Windows itself refuses an owner the creator may not set.
      EXPECT_NE(c.refusedAccount, nullptr) << ::GetLastError();
      continue;
    }
    PipeClient client;
    int32_t error = 0;
    const PipeConnectResult result = client.connect(server.path(), 20, &error);
    if (c.refusedAccount == nullptr) {
      EXPECT_EQ(result, PipeConnectResult::kConnected) << error;
      continue;
    }
    EXPECT_EQ(result, PipeConnectResult::kRefused);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(client.isOpen());
    EXPECT_EQ(client.refusedAccount(), c.refusedAccount);
  }
}

}  // namespace
