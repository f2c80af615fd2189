// The plug-in's exports and its life in the host process: what is built
// when the library is loaded and torn down when it is unloaded.

#include <atomic>
#include <memory>

#include "iptv/PluginExports.h"
#include "ortolan/Version.h"
#include "os/SystemInfo.h"
#include "platform/Export.h"
#include "platform/LogIds.h"
#include "plugin/LiveChannelManager.h"
#include "platform/log/Log.h"
#include "plugin/ModuleEnd.h"
#include "plugin/PluginEntryPoints.h"
#include "plugin/ports/PortRange.h"

namespace {

using Pelvane::Ortolan::LiveChannelManager;
using Pelvane::Ortolan::PortRange;

// Set from load to unload; the host calls in only in between.
LiveChannelManager* gLiveChannelManager = nullptr;
PortRange* gPortMutex = nullptr;
// Set by AbandonModuleAtProcessEnd().
std::atomic<bool> gAbandoned{false};
// What an abandoned module leaves to the system, kept reachable so that a
// leak checker does not count it.
LiveChannelManager* gAbandonedManager = nullptr;
PortRange* gAbandonedPortRange = nullptr;

// Load is process attach, unload (or exit) process detach. The log is
// built before and torn down after this object.
class ModuleLifetime {
 public:
  ModuleLifetime()
      : mLoadedBy(os::currentProcessId()), mPortRange(new PortRange()), mManager(new LiveChannelManager()) {
    // Which build a host loaded, from its log alone.
    Log::writeWarning(Pelvane::Ortolan::kPluginLogModule, Pelvane::Ortolan::kPluginCategory,
                      "%s 加载LivePlugin，版本 %s", "PluginLibrary", ORTOLAN_VERSION);
    gPortMutex = mPortRange.get();
    gLiveChannelManager = mManager.get();
  }
  ~ModuleLifetime() {
    gLiveChannelManager = nullptr;
    // A child made by fork that exits: the threads and locks the teardown
    // would wait for are its parent's, and the shared objects stay theirs.
    if (os::currentProcessId() != mLoadedBy) Pelvane::Ortolan::AbandonModuleAtProcessEnd();
    if (gAbandoned.load()) {
      gPortMutex = nullptr;
      // Left to the system with the rest of the ending process.
      gAbandonedManager = mManager.release();
      gAbandonedPortRange = mPortRange.release();
      return;
    }
    // Channels still open stop here, and their threads are joined, while
    // the library's code is still mapped.
    mManager.reset();
    gPortMutex = nullptr;
    mPortRange.reset();
  }

 private:
  const uint32_t mLoadedBy;  // the process that loaded the module
  std::unique_ptr<PortRange> mPortRange;
  std::unique_ptr<LiveChannelManager> mManager;
};

ModuleLifetime gModuleLifetime;

}  // namespace

void Pelvane::Ortolan::AbandonModuleAtProcessEnd() {
  gAbandoned.store(true);
  Log::abandonAtProcessEnd();
}

extern "C" {

ORTOLAN_API int32_t StartPlugin(int32_t regionId, const char* ip, const char* payloadServerUrl) {
  if (gLiveChannelManager == nullptr) return 0;
  return Pelvane::Ortolan::StartPluginOn(*gLiveChannelManager, regionId, ip, payloadServerUrl);
}

ORTOLAN_API int32_t StopPlugin() {
  if (gLiveChannelManager == nullptr) return 0;
  return Pelvane::Ortolan::StopPluginOn(*gLiveChannelManager);
}

ORTOLAN_API iptv::IReceiver4* createReceiver() {
  if (gLiveChannelManager == nullptr) return nullptr;
  return Pelvane::Ortolan::CreateReceiverOn(*gLiveChannelManager);
}

ORTOLAN_API void destroyReceiver(iptv::IReceiver4* receiver) {
  if (gLiveChannelManager == nullptr) return;
  Pelvane::Ortolan::DestroyReceiverOn(*gLiveChannelManager, receiver);
}

}  // extern "C"

ORTOLAN_API uint16_t GetFreeUDPPort() {
  if (gPortMutex == nullptr) return 0xFFFF;
  return gPortMutex->GetFreeUDPPort();
}
