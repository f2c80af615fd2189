/*
 * Opens a library through shared_library, looks up five exports by name and keeps them as typed
 * function pointers beside the handle. A non-null mHandle marks the loaded state, in which all
 * five pointers are set; load() and unload() change both together. Copies of the pointers must not
 * be called after unload().
 */
#include "host/PluginHandle.h"

#include "host/SharedLibrary.h"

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
  void* library = shared_library::open(path, error);
  if (library == nullptr) return false;
  struct Export {
    const char* name;
    void* address;
  };
  // The order must match the indices used below, where each address is cast to its slot's type
  // with no check.
  Export exports[] = {{iptv::kStartPluginSymbol, nullptr},
                      {iptv::kStopPluginSymbol, nullptr},
                      {iptv::kCreateReceiverSymbol, nullptr},
                      {iptv::kDestroyReceiverSymbol, nullptr},
                      {iptv::kGetFreeUDPPortSymbol, nullptr}};
  for (Export& each : exports) {
    each.address = shared_library::find(library, each.name);
    if (each.address == nullptr) {
      *error = path + " does not export " + each.name;
      std::string ignored;
      shared_library::close(library, &ignored);
      return false;
    }
  }
  start = reinterpret_cast<iptv::StartPluginFunc>(exports[0].address);
  stop = reinterpret_cast<iptv::StopPluginFunc>(exports[1].address);
  create = reinterpret_cast<iptv::CreateReceiverFunc>(exports[2].address);
  destroy = reinterpret_cast<iptv::DestroyReceiverFunc>(exports[3].address);
  freePort = reinterpret_cast<iptv::GetFreeUDPPortFunc>(exports[4].address);
  mHandle = library;
  return true;
}

bool PluginHandle::unload(std::string* error) {
  // Nothing loaded counts as success, so the destructor may follow an explicit unload().
  if (mHandle == nullptr) return true;
  start = nullptr;
  stop = nullptr;
  create = nullptr;
  destroy = nullptr;
  freePort = nullptr;
  void* library = mHandle;
  // Cleared before the close, so a refused close is not tried again by the destructor.
  mHandle = nullptr;
  return shared_library::close(library, error);
}

}  // namespace tools
