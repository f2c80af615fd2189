/*
 * Loads, searches and unloads a plug-in through the dl functions, and works out where it lies
 * relative to the running program.
 */
#include "host/SharedLibrary.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace tools {
namespace shared_library {
namespace {

// dlerror returns null when no error is pending, and a string cannot be built from null.
std::string lastError() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "unknown error";
}

}  // namespace

void* open(const std::string& path, std::string* error) {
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

std::string defaultPluginPath() {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so the length it returns bounds the text.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string folder = ".";
  if (length > 0) {
    folder.assign(self, static_cast<size_t>(length));
    folder.erase(folder.find_last_of('/'));
  }
  const std::string installed = folder + "/../lib/libortolan.so";
  const std::string built = folder + "/../libortolan.so";
  // The built copy is chosen only when the installed one is absent; with neither, the installed
  // path is returned.
  if (::access(installed.c_str(), F_OK) != 0 && ::access(built.c_str(), F_OK) == 0) return built;
  return installed;
}

}  // namespace shared_library
}  // namespace tools
