#include "host/SharedLibrary.h"

#include <windows.h>

namespace tools {
namespace shared_library {
namespace {

std::string describe(DWORD code) {
  char text[256] = {};
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
  return std::string(text, length) + (length > 0 ? " " : "") + "(error " + std::to_string(code) + ")";
}

}  // namespace

void* open(const std::string& path, std::string* error) {
  // The loader wants backslashes in a path.
  std::string native = path;
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  HMODULE module = ::LoadLibraryA(native.c_str());
  if (module == nullptr) *error = "cannot load " + path + ": " + describe(::GetLastError());
  return module;
}

// The export table carries the names as they are (the .def file's), the C++
// one in its Itanium form. Through void*: FARPROC is a function type of its own.
void* find(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

bool close(void* library, std::string* error) {
  if (::FreeLibrary(static_cast<HMODULE>(library)) != 0) return true;
  *error = "FreeLibrary: " + describe(::GetLastError());
  return false;
}

std::string defaultPluginPath() {
  char self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, self, sizeof self);
  std::string folder = ".";
  if (length > 0 && length < sizeof self) {
    folder.assign(self, length);
    folder.erase(folder.find_last_of("\\/"));
  }
  const std::string installed = folder + "\\ortolan.dll";
  const std::string built = folder + "\\..\\ortolan.dll";
  if (::GetFileAttributesA(installed.c_str()) == INVALID_FILE_ATTRIBUTES &&
      ::GetFileAttributesA(built.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return built;
  }
  return installed;
}

}  // namespace shared_library
}  // namespace tools
