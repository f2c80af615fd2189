// A host built against an installed Ortolan: it loads the plug-in from the
// path the package gives and creates and destroys a receiver.
#include <dlfcn.h>

#include <cstdio>

#include "iptv/PluginExports.h"

int main() {
  void* module = dlopen(ORTOLAN_INSTALLED_PLUGIN, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::printf("dlopen %s: %s\n", ORTOLAN_INSTALLED_PLUGIN, dlerror());
    return 1;
  }
  auto create = reinterpret_cast<iptv::CreateReceiverFunc>(dlsym(module, iptv::kCreateReceiverSymbol));
  auto destroy = reinterpret_cast<iptv::DestroyReceiverFunc>(dlsym(module, iptv::kDestroyReceiverSymbol));
  if (create == nullptr || destroy == nullptr) {
    std::printf("exports missing from %s\n", ORTOLAN_INSTALLED_PLUGIN);
    return 1;
  }
  iptv::IReceiver4* receiver = create();
  if (receiver == nullptr) {
    std::printf("createReceiver returned null\n");
    return 1;
  }
  destroy(receiver);
  if (dlclose(module) != 0) {
    std::printf("dlclose: %s\n", dlerror());
    return 1;
  }
  std::printf("installed plug-in %s loaded\n", ORTOLAN_INSTALLED_PLUGIN);
  return 0;
}
