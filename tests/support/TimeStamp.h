#pragma once
// Lines that begin with the local time, as the master writes them.

#include <cctype>
#include <string>

namespace testhost {

// The line without its leading "YYYY-MM-DD HH:MM:SS.mmm "; a line without
// one comes back marked "(no time stamp) ", so that a check on the text
// alone fails.
inline std::string withoutTimeStamp(std::string line) {
  static const char kShape[] = "dddd-dd-dd dd:dd:dd.ddd ";
  const size_t size = sizeof kShape - 1;
  bool stamped = line.size() > size;
  for (size_t i = 0; stamped && i < size; ++i) {
    stamped = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == kShape[i];
  }
  return stamped ? line.substr(size) : "(no time stamp) " + line;
}

}  // namespace testhost
