#include "support/Scratch.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

namespace testhost {

uint32_t ProcessNumber() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

TempDir::TempDir(const std::string& prefix) {
  char base[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) return;
  // No mkdtemp: a name of this process and the time, taken only when the
  // directory did not exist yet.
  for (int attempt = 0; attempt < 100 && mPath.empty(); ++attempt) {
    const std::string candidate = std::string(base) + prefix + "-" + std::to_string(ProcessNumber()) + "-" +
                                  std::to_string(::GetTickCount()) + "-" + std::to_string(attempt);
    if (::CreateDirectoryA(candidate.c_str(), nullptr)) mPath = candidate;
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
}

}  // namespace testhost
