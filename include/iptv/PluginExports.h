#pragma once
// What the plug-in exports, for a host that links it or resolves it with
// dlopen/dlsym. The four entry points have plain C names; GetFreeUDPPort has
// C++ linkage (its symbol encodes the signature).

#include <cstdint>

#include "iptv/IReceiver.h"

extern "C" {
// Always 0. ip and payloadServerUrl are NUL-terminated and not null.
int32_t StartPlugin(int32_t regionId, const char* ip, const char* payloadServerUrl);
// Always 0; stops nothing.
int32_t StopPlugin();
// Null when 1000 receivers exist already.
iptv::IReceiver4* createReceiver();
// Stops, releases and destroys a receiver createReceiver returned.
void destroyReceiver(iptv::IReceiver4* receiver);
}

// A UDP port free at the moment of the call, from the range shared by every
// process that has the plug-in loaded; 0xFFFF when none was found.
uint16_t GetFreeUDPPort();

namespace iptv {
typedef int32_t (*StartPluginFunc)(int32_t, const char*, const char*);
typedef int32_t (*StopPluginFunc)();
typedef IReceiver4* (*CreateReceiverFunc)();
typedef void (*DestroyReceiverFunc)(IReceiver4*);
typedef uint16_t (*GetFreeUDPPortFunc)();
// dlsym names.
constexpr const char kStartPluginSymbol[] = "StartPlugin";
constexpr const char kStopPluginSymbol[] = "StopPlugin";
constexpr const char kCreateReceiverSymbol[] = "createReceiver";
constexpr const char kDestroyReceiverSymbol[] = "destroyReceiver";
constexpr const char kGetFreeUDPPortSymbol[] = "_Z14GetFreeUDPPortv";
}  // namespace iptv
