#pragma once
// The plug-in, loaded with dlopen (LoadLibraryA on Windows), and its five
// exports.
//
// Not thread-safe to load or unload; the exports themselves may be called
// from any thread while loaded.

#include <string>

#include "iptv/PluginExports.h"

namespace tools {

class PluginHandle {
 public:
  PluginHandle();
  // Unloads when still loaded.
  ~PluginHandle();

  PluginHandle(const PluginHandle&) = delete;
  PluginHandle& operator=(const PluginHandle&) = delete;

  // False with *error set when the library does not load or an export is
  // missing; nothing stays loaded then.
  bool load(const std::string& path, std::string* error);
  // False with *error set when dlclose (FreeLibrary) refuses.
  bool unload(std::string* error);

  // Set while loaded.
  iptv::StartPluginFunc start;
  iptv::StopPluginFunc stop;
  iptv::CreateReceiverFunc create;
  iptv::DestroyReceiverFunc destroy;
  iptv::GetFreeUDPPortFunc freePort;

 private:
  void* mHandle;  // null when not loaded; an HMODULE on Windows
};

}  // namespace tools
