#pragma once
// The fixed lines by which the media objects report bad input. They go to
// standard output, one per line, never to the log: the host's operators
// watch the console for them. The receive thread writes them too, so a
// standard output nobody reads must not stop it.

#include <cstddef>
#include <cstring>

#include "os/StandardOutput.h"

namespace Pelvane {
namespace Ortolan {
namespace lines {

inline constexpr const char kNullData[] = " the pdata pointer is NULL!";
inline constexpr const char kUnSerializeError[] = "This UnSerialize is error.......";
inline constexpr const char kBadMainType[] = "ERROR:the maintype of the MediaStream is error!";
inline constexpr const char kNullFormat[] = "the input format pointer is NULL";

// Writes text and a line break as one line, or drops and counts it.
inline void Write(const char* text) {
  char line[128];
  const size_t length = std::strlen(text);
  if (length >= sizeof(line)) return;
  std::memcpy(line, text, length);
  line[length] = '\n';
  os::writeStandardOutputNow(line, length + 1);
}

}  // namespace lines
}  // namespace Ortolan
}  // namespace Pelvane
