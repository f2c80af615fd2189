// The agent's frame clock: frame numbers scaled to nanoseconds and 90 kHz
// ticks must stay exact where the 64-bit product of count and numerator
// overflows, since the 32-bit builds have no wider integer to fall back on.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tools/common/ScaledCount.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

struct Case {
  uint64_t count;
  uint32_t numerator;
  uint32_t denominator;
  int64_t expected;  // floor(count * numerator / denominator), worked out in exact arithmetic
};

TEST(ScaledCountTest, MatchesExactArithmetic) {
  const Case cases[] = {
      {0, 1000000000, 25, 0},
      {1, 1000000000, 25, 40000000},
      {7, 90000, 30, 21000},
      {1, 1000000000, 3, 333333333},            // rounds down
      {2, 1000000000, 3, 666666666},            // rounds down, not to nearest
      {29, 90000, 29, 90000},                   // remainder 0
      {100000000000ull, 1000000000, 30, 3333333333333333333},  // product past 2^64
      {kAll, 3, 7, 7905747460161236406},        // count itself at its limit
      {kAll - 1, 1000000000, 2147483647, 8589934596000000000},
      {717373380644260ull, 90000, 7, 9223372036854771428},   // just below the int64 limit
      {9223372046078ull, 999999999, 1000, 9223372036854627953},
      {123456789012345ull, 90000, 1001, 11100011000110939},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::scaleCount(c.count, c.numerator, c.denominator), c.expected)
        << c.count << " * " << c.numerator << " / " << c.denominator;
  }
}

TEST(ScaledCountTest, SaturatesWhereTheResultLeavesInt64) {
  const Case cases[] = {
      {kAll, 1, 1, kMax},
      {kAll, 4294967295u, 4294967295u, kMax},
      {9007199254740993ull, 1000000000, 1000, kMax},  // the whole part alone overflows
      {9223372036854775807ull, 3, 2, kMax},
      {6442450946ull, 4294967295u, 3, kMax},  // the whole part fits, the remainder's share tips it over
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tools::scaleCount(c.count, c.numerator, c.denominator), c.expected)
        << c.count << " * " << c.numerator << " / " << c.denominator;
  }
}

TEST(ScaledCountTest, ZeroDenominatorOrNumeratorGivesZero) {
  EXPECT_EQ(tools::scaleCount(12345, 1000000000, 0), 0);
  EXPECT_EQ(tools::scaleCount(kAll, 0, 7), 0);
}

}  // namespace
