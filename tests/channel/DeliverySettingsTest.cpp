// The delivery threads' settings as the host's environment gives them.

#include "channel/DeliverySettings.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "os/SystemInfo.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// Feeds tables of setting texts to the two delivery parsers: text that is missing, malformed or
// out of range gives 0 for the batch interval and the host's own thread stack size for the stack.
TEST(DeliveryBatchSettingTest, ReadsADecimalCountOfMillisecondsAndRefusesTheRest) {
  // 10000 is the last value accepted. 4294967336 is 2^32 + 40, so a parser that wrapped at 32 bits
  // would return 40 here instead of 0.
  const struct {
    const char* text;
    uint32_t ms;
  } cases[] = {
      {nullptr, 0}, {"", 0},       {"0", 0},      {"40", 40},     {"007", 7},
      {"10000", 10000}, {"10001", 0}, {"-5", 0},  {"40ms", 0},    {" 40", 0},
      {"4294967336", 0}, {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeliverySettings::ParseBatchMs(c.text), c.ms) << (c.text ? c.text : "(none)");
  }
}

TEST(DeliveryStackSettingTest, ReadsADecimalCountOfKibAndRefusesTheRest) {
  const size_t fallback = os::hostThreadStackBytes();
  // Both ends of 64 to 262144 KiB are accepted, and values outside are not clamped: 64 gives 65536
  // bytes, 63 gives the fallback.
  const struct {
    const char* text;
    size_t bytes;
  } cases[] = {
      {nullptr, fallback}, {"", fallback},          {"1024", 1024 * 1024},   {"64", 64 * 1024},
      {"63", fallback},    {"0", fallback},         {"262144", 262144 * 1024ull}, {"262145", fallback},
      {"512k", fallback},  {" 512", fallback},      {"-512", fallback},      {"99999999999999999999", fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeliverySettings::ParseStackKib(c.text), c.bytes) << (c.text ? c.text : "(none)");
  }
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
