#pragma once
// The system's loader, as the plug-in handle uses it: dlopen/dlsym/dlclose
// on POSIX, LoadLibraryA/GetProcAddress/FreeLibrary on Windows.

#include <string>

namespace tools {
namespace shared_library {

// The loaded library, or null with *error set ("cannot load PATH: why").
void* open(const std::string& path, std::string* error);
// The export's address, or null when the library has no such export.
void* find(void* library, const char* name);
// False with *error set when the loader refuses to unload.
bool close(void* library, std::string* error);

// The plug-in a host tool loads unless told otherwise, found from the
// tool's own place: the installed one (PREFIX/lib/libortolan.so beside
// PREFIX/bin; on Windows ortolan.dll beside the tool), else the build's (the
// tool in BUILD/tools, the plug-in in BUILD). The first when neither exists.
std::string defaultPluginPath();

}  // namespace shared_library
}  // namespace tools
