#include <windows.h>

#include "helpers/plugin_host_check.h"

namespace hostcheck {

Module openModule(const char* path) { return LoadLibraryA(path); }
std::string openError() { return "LoadLibrary error " + std::to_string(GetLastError()); }
void* symbol(Module module, const char* name) {
  // FARPROC to a data pointer first: a direct cast between unrelated
  // function types is warned about.
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
bool closeModule(Module module) { return FreeLibrary(static_cast<HMODULE>(module)) != 0; }

// A host built with the other Windows compiler looks the function up under
// that compiler's name for it: the same function.
void checkSystemExports(const Plugin& plugin) {
  void* alias = symbol(plugin.handle, "?GetFreeUDPPort@@YAGXZ");
  check(alias != nullptr, "?GetFreeUDPPort@@YAGXZ resolves");
  check(alias == reinterpret_cast<void*>(plugin.port), "?GetFreeUDPPort@@YAGXZ is GetFreeUDPPort");
}

bool runSystemMode(const std::string&, Plugin&) { return false; }

}  // namespace hostcheck
