/*
 * Carries out the exported calls on the manager it is given and keeps no state of its own between
 * them. Calls into the manager run inside runGuarded, which logs a throw and swallows it, so
 * control still reaches the function's plain return value, 0 or null. Locking is left to the
 * manager, whose methods take its lock themselves.
 */
#include "plugin/PluginEntryPoints.h"

#include <exception>
#include <new>

#include "plugin/LiveChannelManager.h"
#include "platform/LogIds.h"
#include "platform/log/Log.h"
#include "receiver/LiveReceiver.h"

namespace Pelvane {
namespace Ortolan {

namespace {
// Both %s and the std::string parameters of the setters need a non-null pointer.
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// The three classes of failure an entry point reports before it returns
// its neutral result.
template <typename Body>
void runGuarded(const char* exportName, Body body) {
  // std::bad_alloc derives from std::exception, so its handler has to come first to be reached.
  try {
    body();
  } catch (const std::bad_alloc& e) {
    Log::writeError(kPluginLogModule, kPluginCategory, "%s 内存不足 %s", exportName, e.what());
  } catch (const std::exception& e) {
    Log::writeError(kPluginLogModule, kPluginCategory, "%s 出现异常 %s", exportName, e.what());
  } catch (...) {
    Log::writeError(kPluginLogModule, kPluginCategory, "%s 出现未知异常 ", exportName);
  }
}
}  // namespace

int32_t StartPluginOn(LiveChannelManager& manager, int32_t regionId, const char* ip,
                      const char* payloadServerUrl) {
  ip = orEmpty(ip);
  payloadServerUrl = orEmpty(payloadServerUrl);
  Log::writeWarning(kPluginLogModule, kPluginCategory,
                    "%s 启动LivePlugin。regionId %d ip %s payloadServerUrl %s", "StartPlugin",
                    regionId, ip, payloadServerUrl);
  // No exception may reach the host through a C export: copying the texts
  // may run out of memory.
  runGuarded("StartPlugin", [&] {
    // Each setter locks separately, and RequstChannel reads the values when it creates a channel,
    // so channels that already exist keep their old ones.
    manager.SetRegionId(regionId);
    manager.SetIp(ip);
    manager.SetPayloadServerUrl(payloadServerUrl);
  });
  return 0;
}

int32_t StopPluginOn(LiveChannelManager& manager) {
  // Only logs; receivers and channels stay as they are. The getters return string copies, which
  // live until the log call ends.
  runGuarded("StopPlugin", [&] {
    Log::writeWarning(kPluginLogModule, kPluginCategory,
                      "%s 停止LivePlugin。regionId %d ip %s payloadServerUrl %s", "StopPlugin",
                      manager.GetRegionId(), manager.GetIp().c_str(),
                      manager.GetPayloadServerUrl().c_str());
  });
  return 0;
}

iptv::IReceiver4* CreateReceiverOn(LiveChannelManager& manager) {
  // Stays null if creation throws, and is also null at the receiver limit.
  iptv::IReceiver4* receiver = nullptr;
  runGuarded("createReceiver", [&] { receiver = manager.CreateIReceiver4Instance(); });
  return receiver;
}

void DestroyReceiverOn(LiveChannelManager& manager, iptv::IReceiver4* receiver) {
  if (receiver == nullptr) return;
  runGuarded("destroyReceiver", [&] { manager.DestroyReceiver(receiver); });
}

}  // namespace Ortolan
}  // namespace Pelvane
