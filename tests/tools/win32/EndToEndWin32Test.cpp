// What the end-to-end cases of ../EndToEndTest.cpp cannot say on both
// systems: the security of the master's block as a Windows host meets it.
// Every wait is bounded; each ChildProcess ends the process it started when
// it goes.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ToolProcesses.h"

namespace {

using namespace tooltest;
using testhost::ChildProcess;

// The fixture of the cases only Windows has.
class EndToEndWin32 : public EndToEnd {
 protected:
  using EndToEnd::startMaster;
  // A master whose "master IP:PORT" line came; its lines come without
  // their time stamps.
  std::unique_ptr<ChildProcess> startMaster() {
    uint16_t port = 0;
    return startMaster({}, &port);
  }
};

// Every account reads the master's address; none writes it.
TEST_F(EndToEndWin32, MasterBlockIsEveryAccountsToReadAndNoOnesToWrite) {
  MasterLock lock;
  ASSERT_TRUE(lock.held());
  auto master = startMaster();
  const char kBlock[] = "Global\\masterCommInfoForAgentFileMapping";
  HANDLE readable = ::OpenFileMappingA(FILE_MAP_READ, FALSE, kBlock);
  EXPECT_NE(readable, nullptr) << ::GetLastError();
  if (readable != nullptr) ::CloseHandle(readable);
  HANDLE writable = ::OpenFileMappingA(FILE_MAP_WRITE, FALSE, kBlock);
  EXPECT_EQ(writable, nullptr);
  if (writable != nullptr) ::CloseHandle(writable);
  stop(*master);
  EXPECT_TRUE(masterBlockGone());
}

}  // namespace
