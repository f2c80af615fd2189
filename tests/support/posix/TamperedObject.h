#pragma once
// What any account that may write a machine-wide shared-memory object can do
// to it while others use it, for the tests of what uses such objects.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testhost {

enum class Tamper { kTruncate, kFillWithGarbage, kReplace };

inline const Tamper kEveryTamper[] = {Tamper::kTruncate, Tamper::kFillWithGarbage, Tamper::kReplace};

// Truncates it to 0 bytes as a shell's ": > file" does, overwrites its first
// 4096 bytes with 0xA5, or removes it and makes a new one of 64 such bytes
// under the name.
inline void tamperWith(const std::string& name, Tamper how) {
  const std::vector<uint8_t> garbage(4096, 0xA5);
  int fd = -1;
  size_t size = 0;
  switch (how) {
    case Tamper::kTruncate:
      fd = ::shm_open(name.c_str(), O_RDWR | O_TRUNC, 0);
      break;
    case Tamper::kFillWithGarbage:
      fd = ::shm_open(name.c_str(), O_RDWR, 0);
      size = garbage.size();
      break;
    case Tamper::kReplace:
      EXPECT_EQ(::shm_unlink(name.c_str()), 0);
      fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
      size = 64;
      break;
  }
  ASSERT_GE(fd, 0) << name;
  if (size > 0) {
    EXPECT_EQ(::pwrite(fd, garbage.data(), size, 0), static_cast<ssize_t>(size));
  }
  ::close(fd);
}

inline std::string tamperName(const ::testing::TestParamInfo<Tamper>& info) {
  switch (info.param) {
    case Tamper::kTruncate:
      return "Truncated";
    case Tamper::kFillWithGarbage:
      return "FilledWithGarbage";
    case Tamper::kReplace:
      return "Replaced";
  }
  return "Unknown";
}

}  // namespace testhost
