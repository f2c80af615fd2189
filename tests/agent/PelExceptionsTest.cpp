/*
 * Checks that three exception kinds carry their text and code through a throw, a catch by base
 * class and a copy. The parameterized test raises each kind through a function pointer, so the
 * same catch clauses serve them all; the plain tests cover sibling types and empty, overlong and
 * copied messages.
 */
#include "agent/PelExceptions.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace Pelvane {
namespace Ortolan {
namespace {

// Gives each kind the same function signature, so that the instances fit the pointer in RaiseCase.
template <typename Exception>
void raise(const char* message, int32_t code) {
  throw Exception(message, code);
}

struct RaiseCase {
  const char* kind;
  void (*raise)(const char*, int32_t);
};

class PelExceptionsKinds : public ::testing::TestWithParam<RaiseCase> {};

TEST_P(PelExceptionsKinds, CaughtAsItselfAsBaseAndAsStdException) {
  const RaiseCase& c = GetParam();
  try {
    c.raise("some text", 7);
    FAIL() << "nothing raised";
  } catch (const PelGeneralException& e) {
    EXPECT_STREQ("some text", e.what());
    EXPECT_EQ(7, e.code());
  }
  try {
    c.raise("other text", -3);
    FAIL() << "nothing raised";
  } catch (const std::exception& e) {
    // std::exception has no code(), so only the text can be compared through it.
    EXPECT_STREQ("other text", e.what());
  }
}

INSTANTIATE_TEST_SUITE_P(All, PelExceptionsKinds,
                         ::testing::Values(RaiseCase{"General", &raise<PelGeneralException>},
                                           RaiseCase{"TimeOut", &raise<PelTimeOutException>},
                                           RaiseCase{"Socket", &raise<PelSocketException>}),
                         [](const ::testing::TestParamInfo<RaiseCase>& info) { return info.param.kind; });

TEST(PelExceptions, DerivedKindsAreCaughtByTheirOwnClass) {
  EXPECT_THROW(raise<PelTimeOutException>("t", 1), PelTimeOutException);
  EXPECT_THROW(raise<PelSocketException>("s", 1), PelSocketException);
  // A time-out is not a socket exception, nor the other way round.
  try {
    // The first matching handler wins, so the socket clause stands first to catch a time-out
    // wrongly related to it.
    raise<PelTimeOutException>("t", 1);
  } catch (const PelSocketException&) {
    ADD_FAILURE() << "time-out caught as socket exception";
  } catch (const PelTimeOutException&) {
  }
}

// EXPECT_STREQ tells a null pointer from an empty string, so what() must return real, empty text
// even for a null message.
TEST(PelExceptions, NullOrEmptyMessageLeavesItEmpty) {
  EXPECT_STREQ("", PelGeneralException(nullptr, 1).what());
  EXPECT_STREQ("", PelSocketException("", 2).what());
}

TEST(PelExceptions, LongMessageIsCutTo1023Characters) {
  // Lengths on both sides of the limit: 1022 and 1023 stay whole, 1024 and 5000 both come out as
  // 1023.
  for (size_t length : {1022u, 1023u, 1024u, 5000u}) {
    const std::string text(length, 'x');
    const PelGeneralException e(text.c_str(), 1);
    EXPECT_EQ(std::min<size_t>(length, 1023), std::strlen(e.what())) << length;
    EXPECT_EQ(0, std::memcmp(e.what(), text.data(), std::strlen(e.what())));
  }
}

TEST(PelExceptions, CopyOutlivesTheOriginal) {
  auto original = std::make_unique<PelSocketException>("copied text", 42);
  const PelSocketException copy(*original);
  PelGeneralException assigned("before", 0);
  // Only the base part is assigned here, so the text and code must both live in
  // PelGeneralException.
  assigned = *original;
  // With the source destroyed, a copy that merely pointed at its text would read freed memory
  // below.
  original.reset();
  EXPECT_STREQ("copied text", copy.what());
  EXPECT_EQ(42, copy.code());
  EXPECT_STREQ("copied text", assigned.what());
  EXPECT_EQ(42, assigned.code());
}

TEST(PelExceptions, ReservedOperationChangesNothing) {
  PelTimeOutException e("kept", 9);
  PelGeneralException& base = e;
  base.reserved();
  EXPECT_STREQ("kept", e.what());
  EXPECT_EQ(9, e.code());
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
