#pragma once

#include <cstring>
#include <string>

namespace tools {
namespace agent {

// "WHAT PATH: reason", the form of every failed file-system call's record.
inline std::string describePathError(const char* what, const std::string& path, int error) {
  return std::string(what) + " " + path + ": " + std::strerror(error);
}

}  // namespace agent
}  // namespace tools
