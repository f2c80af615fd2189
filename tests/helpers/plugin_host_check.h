#pragma once
// What plugin_host_check.cpp shares with its system's part (posix/ and
// win32/ beside it): the loaded plug-in, the record of failed checks, and
// what only one system loads or runs.

#include <cstdint>
#include <string>
#include <vector>

#include "iptv/PluginExports.h"

namespace hostcheck {

// The system's handle of a loaded module: dlopen's, or an HMODULE.
using Module = void*;

Module openModule(const char* path);
// Why the last openModule() failed.
std::string openError();
void* symbol(Module module, const char* name);
bool closeModule(Module module);

// Counts and prints a check that did not hold.
void check(bool ok, const std::string& what);

class Callback : public iptv::IReceiverCallback {
 public:
  int32_t notifyProgram(iptv::IProgram*, uint32_t) override { return 0; }
  int32_t notifyFrame(iptv::IFrame*, uint32_t) override { return 0; }
};

struct Plugin {
  Module handle = nullptr;
  iptv::StartPluginFunc start = nullptr;
  iptv::StopPluginFunc stop = nullptr;
  iptv::CreateReceiverFunc create = nullptr;
  iptv::DestroyReceiverFunc destroy = nullptr;
  iptv::GetFreeUDPPortFunc port = nullptr;

  bool load(const char* path);
  void unload();
};

// Twenty receivers playing two programs into `callback`.
std::vector<iptv::IReceiver4*> playTwenty(Plugin& plugin, Callback& callback);

// The checks of the exports that only this system's hosts rely on.
void checkSystemExports(const Plugin& plugin);
// Runs a mode only this system has; false when mode is none of them.
bool runSystemMode(const std::string& mode, Plugin& plugin);

}  // namespace hostcheck
