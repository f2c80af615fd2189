// Which of a retry loop's failure records are written: the first, then the
// same one at most once per interval with the count left out, a changed one
// or the first after a success at once.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "agent/CRetryRecordThrottle.h"

namespace Pelvane {
namespace Ortolan {
namespace test {
namespace {

struct Step {
  enum { kFailure, kSuccess } what;
  uint32_t kind;
  int32_t error;
  uint32_t nowMs;
  bool written;      // kFailure: written; kSuccess: unused
  uint32_t omitted;  // left out before it (a written failure, or a success)
};

struct ThrottleCase {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const ThrottleCase& c, std::ostream* out) { *out << c.name; }

constexpr auto F = Step::kFailure;
constexpr auto S = Step::kSuccess;

class ThrottleTest : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(ThrottleTest, WritesWhatTheRuleSays) {
  CRetryRecordThrottle throttle(10000);
  size_t index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(index++);
    if (step.what == S) {
      EXPECT_EQ(throttle.success(), step.omitted);
      continue;
    }
    uint32_t omitted = 12345;
    EXPECT_EQ(throttle.failure(step.kind, step.error, step.nowMs, &omitted), step.written);
    if (step.written) {
      EXPECT_EQ(omitted, step.omitted);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThrottleTest,
    ::testing::Values(
        // 50 ms retries for 25 s: the first, then one at 10 s and 20 s, each
        // with the 199 left out since.
        ThrottleCase{"SameFailureOncePerInterval",
                     [] {
                       std::vector<Step> steps;
                       for (uint32_t t = 0; t <= 25000; t += 50) {
                         const bool written = t == 0 || t == 10000 || t == 20000;
                         steps.push_back({F, 1, 2, t, written, t == 0 ? 0u : 199u});
                       }
                       return steps;
                     }()},
        ThrottleCase{"AnotherErrorNumberAtOnce",
                     {{F, 1, 2, 0, true, 0}, {F, 1, 2, 50, false, 0}, {F, 1, 111, 100, true, 1},
                      {F, 1, 111, 150, false, 0}, {F, 1, 2, 200, true, 1}}},
        ThrottleCase{"AnotherRecordAtOnce", {{F, 1, 2, 0, true, 0}, {F, 2, 2, 50, true, 0}, {F, 2, 2, 100, false, 0}}},
        ThrottleCase{"FirstAfterASuccessAtOnce",
                     {{F, 1, 2, 0, true, 0}, {F, 1, 2, 50, false, 0}, {F, 1, 2, 100, false, 0}, {S, 0, 0, 0, false, 2},
                      {F, 1, 2, 150, true, 0}, {S, 0, 0, 0, false, 0}, {S, 0, 0, 0, false, 0}}},
        // The tick count wraps at 32 bits; the interval still counts.
        ThrottleCase{"AcrossTheTickCountsWrap",
                     {{F, 1, 2, 0xFFFFF000u, true, 0}, {F, 1, 2, 0x00000100u, false, 0},
                      {F, 1, 2, 0xFFFFF000u + 10000u, true, 1}}}),
    [](const ::testing::TestParamInfo<ThrottleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
