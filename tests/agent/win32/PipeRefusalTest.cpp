// An agent's pipe owned by an account the host does not trust, as a service
// of another account leaves it: the channel refuses it with one record that
// names the account, retries at growing intervals, and stops at once.
//
// Wine lets this process make a pipe owned by any SID (Windows would want
// SeRestorePrivilege for that), which is what stands in for the other
// account's agent here.

#include <gtest/gtest.h>
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "agent/AgentNames.h"
#include "agent/CProgramEntityCtrl.h"
#include "channel/IChannelDataArrived.h"
#include "os/PipeClient.h"
#include "os/win32/UniqueHandle.h"
#include "platform/log/Log.h"
#include "support/AgentRecords.h"
#include "support/LogRecorder.h"

namespace Pelvane {
namespace Ortolan {
namespace {

using os::win32::UniqueHandle;
using namespace std::chrono;

constexpr char kStranger[] = "S-1-5-21-1111-2222-3333-4444";

// This entity's records of one format.
LogRecorder::Predicate ofProgram(const char* format, const std::string& display) {
  const std::string start = std::string(u8"频道 ") + display + " ";
  return [format, start](const LogRecord& record) {
    return record.format == format && record.text.compare(0, start.size(), start) == 0;
  };
}

class NoChannel : public IChannelDataArrived {
 public:
  void FrameArrived(iptv::IFrame*) override {}
  void ProgramArrived(iptv::IProgram*) override {}
};

// Instances of one pipe, owned by `owner`, each waiting for a client with an
// overlapped connect; the instances a client took can be counted.
class OwnedPipe {
 public:
  OwnedPipe(const std::string& path, const char* owner, size_t instances) {
    const std::string sddl = std::string("O:") + owner + "D:(A;;GA;;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor,
                                                                nullptr)) {
      return;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // Reserved at once: a pending connect writes into its OVERLAPPED.
    mInstances.reserve(instances);
    for (size_t i = 0; i < instances; ++i) {
      Instance instance;
      instance.pipe.reset(::CreateNamedPipeA(path.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                             PIPE_TYPE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 4096, 0, 0,
                                             &attributes));
      instance.done.reset(::CreateEventA(nullptr, TRUE, FALSE, nullptr));
      if (!instance.pipe.valid() || !instance.done.valid()) break;
      mInstances.push_back(std::move(instance));
      Instance& added = mInstances.back();
      added.overlapped.hEvent = added.done.get();
      if (::ConnectNamedPipe(added.pipe.get(), &added.overlapped) || ::GetLastError() == ERROR_PIPE_CONNECTED) {
        ::SetEvent(added.done.get());
      }
    }
    ::LocalFree(descriptor);
  }
  ~OwnedPipe() {
    for (Instance& instance : mInstances) {
      ::CancelIo(instance.pipe.get());
      DWORD ignored = 0;
      ::GetOverlappedResult(instance.pipe.get(), &instance.overlapped, &ignored, TRUE);
    }
  }

  size_t size() const { return mInstances.size(); }
  size_t taken() const {
    size_t count = 0;
    for (const Instance& instance : mInstances) {
      if (::WaitForSingleObject(instance.done.get(), 0) == WAIT_OBJECT_0) ++count;
    }
    return count;
  }

 private:
  struct Instance {
    UniqueHandle pipe;
    UniqueHandle done;
    OVERLAPPED overlapped{};
  };
  std::vector<Instance> mInstances;  // never grows past its reservation
};

TEST(PipeRefusalTest, RecordedOnceNamingTheAccountAndRetriedAtGrowingIntervals) {
  const ProgramId program("rfsd", ::GetCurrentProcessId());
  uint8_t pid[4];
  std::memcpy(pid, program.GetId(), sizeof pid);
  const std::string display = AgentDisplayName(pid, program.GetCID());
  const std::string path = AgentPipePath(os::pipeDirectory(), AgentPipeName(display));
  OwnedPipe pipe(path, kStranger, 40);
  ASSERT_EQ(pipe.size(), 40u) << ::GetLastError();

  const LogLevel level = Log::level();
  Log::setLevel(LogLevel::Off);
  LogRecorder log;
  NoChannel channel;
  CProgramEntityCtrl entity("127.0.0.1", program, 1, "http://payload/", &channel);
  ASSERT_TRUE(entity.start());
  const auto refused = [&] { return log.matching(ofProgram(test::kRefused, display)); };
  for (int i = 0; i < 300 && refused().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(1500));
  const size_t attempts = pipe.taken();
  const auto stopStart = steady_clock::now();
  entity.stop();
  const auto stopTook = steady_clock::now() - stopStart;
  Log::setLevel(level);

  const std::vector<LogRecord> records = refused();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].text, std::string(u8"频道 ") + display + u8" 管道服务端的账户 " + kStranger +
                                 u8" 不受信任或无法确认，拒绝连接，错误号：5，重试间隔逐步加长——"
                                 u8"CProgramEntityCtrl::connectToListenPipe()");
  EXPECT_TRUE(log.matching(ofProgram(test::kOpenFailed, display)).empty());
  EXPECT_TRUE(log.matching(ofProgram(test::kConnected, display)).empty());
  // Every 50 ms would be some 30 attempts in that time; doubling pauses
  // (50, 100, 200, ... ms, cut to a second by the notify thread) make a few.
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 10u);
  EXPECT_LT(stopTook, seconds(2));
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
