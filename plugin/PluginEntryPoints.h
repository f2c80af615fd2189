#pragma once
// The work behind the exported entry points, on a given manager, so that it
// can be exercised without loading the plug-in.

#include <cstdint>

#include "iptv/IReceiver.h"

namespace Pelvane {
namespace Ortolan {

class LiveChannelManager;

int32_t StartPluginOn(LiveChannelManager& manager, int32_t regionId, const char* ip,
                      const char* payloadServerUrl);
int32_t StopPluginOn(LiveChannelManager& manager);
// Catches everything: null on any failure, with its record.
iptv::IReceiver4* CreateReceiverOn(LiveChannelManager& manager);
void DestroyReceiverOn(LiveChannelManager& manager, iptv::IReceiver4* receiver);

}  // namespace Ortolan
}  // namespace Pelvane
