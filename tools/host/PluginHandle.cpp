#include "host/PluginHandle.h"

#include <dlfcn.h>

namespace tools {

PluginHandle::PluginHandle()
    : start(nullptr), stop(nullptr), create(nullptr), destroy(nullptr), freePort(nullptr), mHandle(nullptr) {}

PluginHandle::~PluginHandle() {
  std::string ignored;
  unload(&ignored);
}

bool PluginHandle::load(const std::string& path, std::string* error) {
  if (mHandle != nullptr) {
    *error = "a plug-in is loaded already";
    return false;
  }
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = std::string("cannot load ") + path + ": " + (why != nullptr ? why : "unknown error");
    return false;
  }
  struct Export {
    const char* name;
    void* address;
  };
  Export exports[] = {{iptv::kStartPluginSymbol, nullptr},
                      {iptv::kStopPluginSymbol, nullptr},
                      {iptv::kCreateReceiverSymbol, nullptr},
                      {iptv::kDestroyReceiverSymbol, nullptr},
                      {iptv::kGetFreeUDPPortSymbol, nullptr}};
  for (Export& each : exports) {
    each.address = ::dlsym(handle, each.name);
    if (each.address == nullptr) {
      *error = path + " does not export " + each.name;
      ::dlclose(handle);
      return false;
    }
  }
  start = reinterpret_cast<iptv::StartPluginFunc>(exports[0].address);
  stop = reinterpret_cast<iptv::StopPluginFunc>(exports[1].address);
  create = reinterpret_cast<iptv::CreateReceiverFunc>(exports[2].address);
  destroy = reinterpret_cast<iptv::DestroyReceiverFunc>(exports[3].address);
  freePort = reinterpret_cast<iptv::GetFreeUDPPortFunc>(exports[4].address);
  mHandle = handle;
  return true;
}

bool PluginHandle::unload(std::string* error) {
  if (mHandle == nullptr) return true;
  start = nullptr;
  stop = nullptr;
  create = nullptr;
  destroy = nullptr;
  freePort = nullptr;
  const bool closed = ::dlclose(mHandle) == 0;
  mHandle = nullptr;
  if (!closed) {
    const char* why = ::dlerror();
    *error = std::string("dlclose: ") + (why != nullptr ? why : "unknown error");
  }
  return closed;
}

}  // namespace tools
