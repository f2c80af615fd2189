/*
 * Implements the plug-in handle directly on the Windows loader: load() opens the module and
 * resolves five exports, and unload() drops the pointers and frees it. The function pointers are
 * published only after every lookup has succeeded, so a failed load leaves them null. Loader
 * failures are reported as the system's message with its error number.
 */
#include "host/PluginHandle.h"

#include <windows.h>

namespace tools {
namespace {

// The system's text ends in a line break, which is trimmed so the message fits on one line. When
// no text is found the length is 0 and only the number remains, as in "(error 126)".
std::string describe(DWORD code) {
  char text[256] = {};
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
  return std::string(text, length) + (length > 0 ? " " : "") + "(error " + std::to_string(code) + ")";
}

}  // namespace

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
  // The loader wants backslashes in a path.
  std::string native = path;
  // Works on a copy, so "C:/a/b.dll" is loaded as "C:\a\b.dll" while error messages keep the path
  // as the caller gave it.
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  HMODULE module = ::LoadLibraryA(native.c_str());
  if (module == nullptr) {
    *error = "cannot load " + path + ": " + describe(::GetLastError());
    return false;
  }
  struct Export {
    const char* name;
    FARPROC address;
  };
  // The export table carries these names as they are (the .def file's), the
  // C++ one in its Itanium form.
  Export exports[] = {{iptv::kStartPluginSymbol, nullptr},
                      {iptv::kStopPluginSymbol, nullptr},
                      {iptv::kCreateReceiverSymbol, nullptr},
                      {iptv::kDestroyReceiverSymbol, nullptr},
                      {iptv::kGetFreeUDPPortSymbol, nullptr}};
  // One missing export rejects the whole library, and the module is freed before returning because
  // mHandle does not own it yet.
  for (Export& each : exports) {
    each.address = ::GetProcAddress(module, each.name);
    if (each.address == nullptr) {
      *error = path + " does not export " + each.name;
      ::FreeLibrary(module);
      return false;
    }
  }
  // Through void*: FARPROC is a function type of its own.
  start = reinterpret_cast<iptv::StartPluginFunc>(reinterpret_cast<void*>(exports[0].address));
  stop = reinterpret_cast<iptv::StopPluginFunc>(reinterpret_cast<void*>(exports[1].address));
  create = reinterpret_cast<iptv::CreateReceiverFunc>(reinterpret_cast<void*>(exports[2].address));
  destroy = reinterpret_cast<iptv::DestroyReceiverFunc>(reinterpret_cast<void*>(exports[3].address));
  freePort = reinterpret_cast<iptv::GetFreeUDPPortFunc>(reinterpret_cast<void*>(exports[4].address));
  // Set last: from here on unload() and the destructor are responsible for the module.
  mHandle = module;
  return true;
}

bool PluginHandle::unload(std::string* error) {
  if (mHandle == nullptr) return true;
  start = nullptr;
  stop = nullptr;
  create = nullptr;
  destroy = nullptr;
  freePort = nullptr;
  const bool freed = ::FreeLibrary(static_cast<HMODULE>(mHandle)) != 0;
  // Forgotten even when FreeLibrary fails, so a later unload() returns true without a second try
  // and load() may be called again.
  mHandle = nullptr;
  if (!freed) *error = "FreeLibrary: " + describe(::GetLastError());
  return freed;
}

}  // namespace tools
