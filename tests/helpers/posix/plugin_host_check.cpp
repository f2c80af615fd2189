/*
 * Implements the module calls of the host check with the dl functions and adds the one mode that
 * needs fork(). The common main() tries its own modes first and hands what is left to
 * runSystemMode(). A true result there only says that the mode ran; whether it passed is counted
 * through check().
 */
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "helpers/plugin_host_check.h"

namespace hostcheck {

Module openModule(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
std::string openError() { return std::string("dlopen: ") + dlerror(); }
void* symbol(Module module, const char* name) { return dlsym(module, name); }
bool closeModule(Module module) { return dlclose(module) == 0; }

void checkSystemExports(const Plugin&) {}

namespace {

// The child's exit() runs the module's end in a process that has none of
// its threads; it must not wait for them. The parent plays on unharmed.
void forkExit(Plugin& plugin) {
  Callback callback;
  std::vector<iptv::IReceiver4*> all = playTwenty(plugin, callback);
  // The child starts with a copy of the stdio buffer and its exit() flushes it, so text left here
  // would be printed twice.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child == 0) std::exit(0);
  check(child > 0, "fork");
  int status = -1;
  bool ended = false;
  // WNOHANG returns 0 while the child still runs, so 200 polls 50 ms apart give it about 10 s.
  for (int i = 0; child > 0 && i < 200 && !ended; ++i) {
    ended = ::waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A hung child is killed and reaped, but ended stays false, so both checks below still fail.
  if (child > 0 && !ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  check(ended, "the child's exit() returns within 10 s");
  check(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child exits with status 0");
  iptv::IReceiver4* after = plugin.create();
  check(after != nullptr && after->play("abcd-1", 0, 99, 0, 0) == 0, "the parent plays on");
  if (after != nullptr) all.push_back(after);
  for (iptv::IReceiver4* each : all) plugin.destroy(each);
}

}  // namespace

bool runSystemMode(const std::string& mode, Plugin& plugin) {
  if (mode != "fork-exit") return false;
  forkExit(plugin);
  return true;
}

}  // namespace hostcheck
