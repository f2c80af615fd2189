/*
 * Makes a LocalInput only for a path that converts to UTF-16 and names something existing that is
 * neither directory nor device. The check reads attributes alone, so a later open can still fail.
 */
#include "LocalInput.h"

#include <windows.h>

#include <string>

#include "Error.h"

namespace tools {
namespace agent {

// Paths are UTF-8, as libavformat's file protocol takes them here.
std::unique_ptr<LocalInput> LocalInput::open(const std::string& path, std::string* error) {
  // The -1 makes the count include the terminating null: "a.ts" gives 5, an empty path 1, and 0
  // means the conversion failed.
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, nullptr, 0);
  std::wstring wide(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
  if (length <= 0 ||
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.c_str(), -1, wide.data(), length) != length) {
    *error = "not a UTF-8 path: " + path;
    return nullptr;
  }
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = describeError("cannot open " + path, ::GetLastError());
    return nullptr;
  }
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    *error = "not a file: " + path;
    return nullptr;
  }
  return std::unique_ptr<LocalInput>(new LocalInput(path, true, -1));
}

LocalInput::~LocalInput() = default;

}  // namespace agent
}  // namespace tools
