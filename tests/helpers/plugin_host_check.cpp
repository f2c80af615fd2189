// A host that knows the plug-in only through include/iptv and dlopen (on
// Windows LoadLibrary and GetProcAddress); the system's part is in
// posix/plugin_host_check.cpp and win32/plugin_host_check.cpp.
//   plugin_host_check PLUGIN receivers       the receiver interface end to end
//   plugin_host_check PLUGIN ports           "port" on stdin prints GetFreeUDPPort(), "quit" ends
//   plugin_host_check PLUGIN unload-playing  unloads while receivers still play
//   plugin_host_check PLUGIN fork-exit       a child forked while receivers play calls exit() (POSIX)
// Exits 0 when every check held; prints each failed check.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "helpers/plugin_host_check.h"
#include "iptv/PluginExports.h"

namespace hostcheck {

namespace {
int gFailures = 0;
}  // namespace

void check(bool ok, const std::string& what) {
  if (!ok) {
    ++gFailures;
    std::printf("FAILED: %s\n", what.c_str());
  }
}

bool Plugin::load(const char* path) {
  handle = openModule(path);
  if (handle == nullptr) {
    std::printf("FAILED: %s\n", openError().c_str());
    return false;
  }
  start = reinterpret_cast<iptv::StartPluginFunc>(symbol(handle, iptv::kStartPluginSymbol));
  stop = reinterpret_cast<iptv::StopPluginFunc>(symbol(handle, iptv::kStopPluginSymbol));
  create = reinterpret_cast<iptv::CreateReceiverFunc>(symbol(handle, iptv::kCreateReceiverSymbol));
  destroy = reinterpret_cast<iptv::DestroyReceiverFunc>(symbol(handle, iptv::kDestroyReceiverSymbol));
  port = reinterpret_cast<iptv::GetFreeUDPPortFunc>(symbol(handle, iptv::kGetFreeUDPPortSymbol));
  check(start && stop && create && destroy && port, "all five exports resolve");
  checkSystemExports(*this);
  return start && stop && create && destroy && port;
}

void Plugin::unload() {
  check(closeModule(handle), "unload");
  handle = nullptr;
}

// Twenty receivers playing two programs into `callback`.
std::vector<iptv::IReceiver4*> playTwenty(Plugin& plugin, Callback& callback) {
  std::vector<iptv::IReceiver4*> all;
  for (int i = 0; i < 20; ++i) {
    iptv::IReceiver4* r = plugin.create();
    check(r != nullptr, "create");
    if (r == nullptr) continue;
    r->setcallback(0, &callback);
    check(r->play(i % 2 == 0 ? "abcd-1" : "wxyz-2", 0, static_cast<uint32_t>(i), 0, 0) == 0, "play");
    all.push_back(r);
  }
  return all;
}

namespace {

void receivers(Plugin& plugin) {
  check(plugin.start(3, "127.0.0.1", "http://127.0.0.1/") == 0, "StartPlugin returns 0");
  std::vector<iptv::IReceiver4*> all;
  for (int i = 0; i < 1000; ++i) {
    iptv::IReceiver4* r = plugin.create();
    check(r != nullptr, "receiver " + std::to_string(i + 1) + " of 1000");
    if (r != nullptr) all.push_back(r);
  }
  check(plugin.create() == nullptr, "the 1001st receiver is refused");
  plugin.destroy(all.back());
  all.pop_back();
  iptv::IReceiver4* again = plugin.create();
  check(again != nullptr, "a receiver after one was destroyed");
  if (again != nullptr) all.push_back(again);

  Callback callback;
  iptv::IReceiver4* r = all.front();
  check(r->setcallback(0, &callback) == 0, "setcallback");
  check(r->play("ABCD-1234", 0, 7, 0, 0) == 0, "play ABCD-1234");
  check(r->playex("abcd-1234-x", 0, 8, 0, 0, 0) == 0, "playex abcd-1234-x");
  for (const char* bad : {"abcd-", "abcd-12a", "abcd", "abcd-4294967296"}) {
    check(r->play(bad, 0, 9, 0, 0) == -2002, std::string("play ") + bad + " gives -2002");
  }
  check(r->play("abcd-1", 0, 10, 0, 0) == 0, "play after refused URLs");
  check(r->pause() == -2001 && r->resume() == -2001, "pause and resume give -2001");
  check(r->setparam("global_param_region_id", "5") == 0, "setparam region id");
  check(r->setparam("global_param_region_id", "5x") == -2002, "setparam bad region id");
  check(r->setparam("nope", "1") == -2003, "setparam unknown name");
  check(r->stop() == 0 && r->stop() == 0, "stop twice");
  check(r->release() == 0, "release");
  for (iptv::IReceiver4* each : all) plugin.destroy(each);
  plugin.destroy(nullptr);
  check(plugin.stop() == 0, "StopPlugin returns 0");
}

void ports(Plugin& plugin) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "port") {
      std::printf("%u\n", static_cast<unsigned>(plugin.port()));
      std::fflush(stdout);
    } else if (line == "quit") {
      break;
    }
  }
}

void unloadPlaying(Plugin& plugin) {
  Callback callback;
  playTwenty(plugin, callback);
  // The host forgets to destroy them; unloading must still end every thread.
}

}  // namespace
}  // namespace hostcheck

int main(int argc, char** argv) {
  using namespace hostcheck;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PLUGIN receivers|ports|unload-playing|fork-exit\n", argv[0]);
    return 2;
  }
  Plugin plugin;
  if (!plugin.load(argv[1])) return 1;
  const std::string mode = argv[2];
  if (mode == "receivers") {
    receivers(plugin);
  } else if (mode == "ports") {
    ports(plugin);
  } else if (mode == "unload-playing") {
    unloadPlaying(plugin);
  } else if (runSystemMode(mode, plugin)) {
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  plugin.unload();
  std::printf("%s\n", gFailures == 0 ? "ALL CHECKS HELD" : "SOME CHECKS FAILED");
  return gFailures == 0 ? 0 : 1;
}
