// Writes log records and returns from main without flushing, for the test
// that checks what reaches the log file at process exit.
//
// Usage: log_exit_helper <records> [racing]
//   record i is written at Debug, Warning, Error for i % 3 == 0, 1, 2 with
//   the text "exit record <i> 频道 ABCD1"; a static object writes one record
//   when it is built and one when it is destroyed. "racing" adds a detached
//   thread that writes without pause until the process is gone.
// Usage: log_exit_helper unload <plugin> <records>
//   loads the plug-in, calls StartPlugin(7, "10.0.0.1", "http://payload/"),
//   StopPlugin once on a thread that outlives the plug-in and <records> times
//   on the main thread, then unloads it. Exits 3 if the plug-in is still
//   mapped after dlclose, 4 if it cannot be loaded.

#include "iptv/PluginExports.h"
#include "platform/log/Log.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

constexpr int64_t kModule = 0x40000000000000;

// Default priority: built after the log's state and destroyed before it.
struct WritesAtLoadAndExit {
  WritesAtLoadAndExit() { Log::writeWarning(kModule, 2, "%s 静态对象构造", "log_exit_helper"); }
  ~WritesAtLoadAndExit() { Log::writeWarning(kModule, 2, "%s 静态对象析构", "log_exit_helper"); }
} gWritesAtLoadAndExit;

int unloadPlugin(const char* path, int records) {
  void* plugin = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::printf("dlopen: %s\n", ::dlerror());
    return 4;
  }
  auto start = reinterpret_cast<iptv::StartPluginFunc>(::dlsym(plugin, iptv::kStartPluginSymbol));
  auto stop = reinterpret_cast<iptv::StopPluginFunc>(::dlsym(plugin, iptv::kStopPluginSymbol));
  if (start == nullptr || stop == nullptr) {
    std::printf("dlsym failed\n");
    return 4;
  }
  start(7, "10.0.0.1", "http://payload/");

  // A host thread that wrote a record and is still alive at unload.
  std::mutex mutex;
  std::condition_variable changed;
  bool written = false;
  bool unloaded = false;
  std::thread host([&] {
    stop();
    std::unique_lock<std::mutex> lock(mutex);
    written = true;
    changed.notify_all();
    changed.wait(lock, [&] { return unloaded; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return written; });
  }
  for (int i = 0; i < records; ++i) {
    stop();
  }
  ::dlclose(plugin);
  const bool stillMapped = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD) != nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    unloaded = true;
  }
  changed.notify_all();
  host.join();
  if (stillMapped) {
    std::printf("the plug-in is still mapped after dlclose\n");
    return 3;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    return 2;
  }
  if (std::strcmp(argv[1], "unload") == 0) {
    return argc < 4 ? 2 : unloadPlugin(argv[2], std::atoi(argv[3]));
  }
  const int records = std::atoi(argv[1]);
  if (argc > 2 && std::strcmp(argv[2], "racing") == 0) {
    std::thread([] {
      for (uint32_t i = 0; i < 4000000000u; ++i) {
        Log::writeError(kModule, 1, "racing writer %u", i);
      }
    }).detach();
  }
  for (int i = 0; i < records; ++i) {
    switch (i % 3) {
      case 0:
        Log::writeDebug(kModule, 1, "exit record %d 频道 %s", i, "ABCD1");
        break;
      case 1:
        Log::writeWarning(kModule, 1, "exit record %d 频道 %s", i, "ABCD1");
        break;
      default:
        Log::writeError(kModule, 1, "exit record %d 频道 %s", i, "ABCD1");
        break;
    }
  }
  return 0;
}
