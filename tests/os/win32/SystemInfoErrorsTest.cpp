#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "os/SystemInfo.h"

namespace {

// The thread library reports a failed CreateThread as EAGAIN; the record
// must carry the code Windows gave.
TEST(SystemInfoErrorsTest, RecordsCarryWindowsCodes) {
  EXPECT_EQ(os::outOfMemoryError(), 8);
  struct Case {
    DWORD lastError;
    int library;
    int32_t expected;
  };
  const Case cases[] = {
      {ERROR_NOT_ENOUGH_MEMORY, EAGAIN, 8},
      {ERROR_MAX_THRDS_REACHED, EAGAIN, 164},
      {ERROR_COMMITMENT_LIMIT, ENOMEM, 1455},
      // Nothing set: the usual reason, not the C library's 11.
      {ERROR_SUCCESS, EAGAIN, 8},
  };
  for (const Case& c : cases) {
    ::SetLastError(c.lastError);
    EXPECT_EQ(os::threadStartError(c.library), c.expected) << c.lastError;
  }
}

}  // namespace
