#pragma once
// Names and places a test can use without meeting another test process
// that runs at the same time.

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

namespace testhost {

// This process's id.
inline uint32_t ProcessNumber() {
#ifdef _WIN32
  return static_cast<uint32_t>(::GetCurrentProcessId());
#else
  return static_cast<uint32_t>(::getpid());
#endif
}

// A private directory (under /tmp; on Windows under the temporary folder),
// removed with what is left in it. path() is empty when none could be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ortolan") {
#ifdef _WIN32
    char base[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathA(sizeof base, base);
    if (n == 0 || n > MAX_PATH) return;
    for (int attempt = 0; attempt < 100 && mPath.empty(); ++attempt) {
      const std::string candidate = std::string(base) + prefix + "-" + std::to_string(ProcessNumber()) + "-" +
                                    std::to_string(::GetTickCount()) + "-" + std::to_string(attempt);
      if (::CreateDirectoryA(candidate.c_str(), nullptr)) mPath = candidate;
    }
#else
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) mPath = pattern;
#endif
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
  uint32_t value = ProcessNumber();
  std::string pid(4, '0');
  for (int i = 3; i >= 0; --i) {
    pid[i] = kDigits[value % 36];
    value /= 36;
  }
  return pid;
}

}  // namespace testhost
