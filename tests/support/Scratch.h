#pragma once
// Names and places a test can use without meeting another test process
// that runs at the same time.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace testhost {

// A private directory under /tmp, removed with what is left in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ortolan") {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) mPath = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

// Four characters that spell this process's id in base 36, lower case as
// the plug-in reads URLs: a PID no other test process uses at the same time.
inline std::string UniquePidText() {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint32_t value = static_cast<uint32_t>(::getpid());
  std::string pid(4, '0');
  for (int i = 3; i >= 0; --i) {
    pid[i] = kDigits[value % 36];
    value /= 36;
  }
  return pid;
}

}  // namespace testhost
