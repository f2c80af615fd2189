/*
 * Wraps the dl* calls and turns failures to load or close into error strings.
 */
#include "host/SharedLibrary.h"

#include <dlfcn.h>

namespace tools {
namespace shared_library {
namespace {

std::string lastError() {
  // dlerror() also clears the pending error, so one call must serve both test and text.
  const char* why = ::dlerror();
  return why != nullptr ? why : "unknown error";
}

}  // namespace

void* open(const std::string& path, std::string* error) {
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) *error = "cannot load " + path + ": " + lastError();
  return library;
}

void* find(void* library, const char* name) { return ::dlsym(library, name); }

bool close(void* library, std::string* error) {
  if (::dlclose(library) == 0) return true;
  *error = "dlclose: " + lastError();
  return false;
}

}  // namespace shared_library
}  // namespace tools
