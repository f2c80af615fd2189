#pragma once
// The fixed lines by which the media objects report bad input. They go to
// standard output, one per line, never to the log: the host's operators
// watch the console for them.

#include <cstdio>

namespace Pelvane {
namespace Ortolan {
namespace lines {

inline constexpr const char kNullData[] = " the pdata pointer is NULL!";
inline constexpr const char kUnSerializeError[] = "This UnSerialize is error.......";
inline constexpr const char kBadMainType[] = "ERROR:the maintype of the MediaStream is error!";
inline constexpr const char kNullFormat[] = "the input format pointer is NULL";

// Writes text and a line break.
inline void Write(const char* text) { std::puts(text); }

}  // namespace lines
}  // namespace Ortolan
}  // namespace Pelvane
