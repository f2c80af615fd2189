#include <gtest/gtest.h>

#include <cerrno>

#include "os/SystemInfo.h"

namespace {

// Records on POSIX systems carry errno values, whatever the thread library
// reported.
TEST(SystemInfoErrorsTest, RecordsCarryErrnoValues) {
  EXPECT_EQ(os::outOfMemoryError(), ENOMEM);
  for (const int library : {EAGAIN, ENOMEM, EPERM}) {
    EXPECT_EQ(os::threadStartError(library), library);
  }
}

}  // namespace
