// Runs one program entity (no agent, no master address) in a process whose
// standard output the test has set up, e.g. a full pipe nobody reads or a
// pipe whose reader is gone, so that every cycle's line meets it.
//
// Usage: notify_stdout_helper <run-ms>
//   starts the entity, lets it run for <run-ms>, stops and destroys it, and
//   then writes "dropped=<lines dropped> stop_ms=<stop and destroy in ms>"
//   to standard error. Exit status 0 when it got that far.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "agent/CProgramEntityCtrl.h"
#include "channel/IChannelDataArrived.h"
#include "os/StandardOutput.h"
#include "platform/log/Log.h"
#include "receiver/ProgramId.h"

namespace {

using Pelvane::Ortolan::CProgramEntityCtrl;
using Pelvane::Ortolan::IChannelDataArrived;
using Pelvane::Ortolan::ProgramId;

class DiscardingChannel : public IChannelDataArrived {
 public:
  void FrameArrived(iptv::IFrame* frame) override { frame->Release(); }
  void ProgramArrived(iptv::IProgram* profile) override { profile->Release(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const long runMs = std::strtol(argv[1], nullptr, 10);
  if (runMs <= 0 || runMs > 60000) return 2;
  Log::setLevel(LogLevel::Off);

  DiscardingChannel channel;
  auto entity = std::make_unique<CProgramEntityCtrl>("10.0.0.3", ProgramId("nsh1", static_cast<uint32_t>(::getpid())),
                                                     2, "http://payload/", &channel);
  if (!entity->start()) return 3;
  std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
  const auto before = std::chrono::steady_clock::now();
  entity->stop();
  entity.reset();
  const auto stopMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
  std::fprintf(stderr, "dropped=%llu stop_ms=%lld\n",
               static_cast<unsigned long long>(os::droppedStandardOutputLines()), static_cast<long long>(stopMs));
  return 0;
}
