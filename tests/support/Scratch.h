#pragma once
// Names and places a test can use without meeting another test process
// that runs at the same time. The system's part is in posix/Scratch.cpp and
// win32/Scratch.cpp.

#include <cstdint>
#include <string>

namespace testhost {

// This process's id.
uint32_t ProcessNumber();

// A private directory (under /tmp; on Windows under the temporary folder),
// removed with what is left in it. path() is empty when none could be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ortolan");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;  // constant after construction
};

// Four characters that spell this process's id in base 36, lower case as
// the plug-in reads URLs: a PID no other test process uses at the same time.
inline std::string UniquePidText() {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint32_t value = ProcessNumber();
  std::string pid(4, '0');
  for (int i = 3; i >= 0; --i) {
    pid[i] = kDigits[value % 36];
    value /= 36;
  }
  return pid;
}

}  // namespace testhost
