/*
 * Checks the GBK to UTF-8 converter through both of its forms. A table drives the one that returns
 * a string, covering valid text, broken sequences and control bytes. A separate test gives the
 * form that writes into a caller's buffer its worst input and watches the bytes behind the result.
 */
#include "platform/log/GbkToUtf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using log_writer::GbkToUtf8;

struct ConversionCase {
  const char* name;
  std::string gbk;
  std::string utf8;
};

class GbkToUtf8Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(GbkToUtf8Conversion, ConvertsOrEscapes) {
  GbkToUtf8 converter;
  EXPECT_EQ(converter.convert(GetParam().gbk), GetParam().utf8);
}

// A lead byte with a bad trail is escaped alone and its follower is read afresh: 0x81 0x30 z gives
// the four characters \x81 and then 0z.
const ConversionCase kConversionCases[] = {
    {"Empty", "", ""},
    {"Ascii", "program id ABCD42", "program id ABCD42"},
    {"Chinese", "\xd0\xc2\xbd\xa8\xc6\xb5\xb5\xc0\xa1\xa3", u8"新建频道。"},
    {"MixedWithAsciiTrailRange", "\xc6\xb5\xb5\xc0 ABCD1 \xcf\xf2vorlane", u8"频道 ABCD1 向vorlane"},
    // 0xff never starts a character; the text after it survives.
    {"InvalidLeadByte", "url=http://h/\xff/x", "url=http://h/\\xff/x"},
    {"LeadByteAtEnd", "abc\xd0", "abc\\xd0"},
    {"LeadByteBeforeControl", "\xd0\n\xc6\xb5", u8"\\xd0\\x0a频"},
    {"LeadByteWithBadTrail", "\x81\x30z", "\\x81" "0z"},
    {"InvalidBetweenCharacters", "\xc6\xb5\xff\xb5\xc0", u8"频\\xff道"},
    {"ControlBytes", "a\tb\r\nc\x7f", "a\\x09b\\x0d\\x0ac\\x7f"},
    {"AllInvalid", "\xff\xff\xff", "\\xff\\xff\\xff"},
};

INSTANTIATE_TEST_SUITE_P(Cases, GbkToUtf8Conversion, ::testing::ValuesIn(kConversionCases),
                         [](const ::testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

TEST(GbkToUtf8, WorstCaseStaysWithinTheStatedBound) {
  GbkToUtf8 converter;
  const std::string gbk(1000, '\xff');
  // The 16 extra '#' are a guard area: if they survive, nothing was written past the returned
  // length, not even a terminator.
  std::string out(gbk.size() * GbkToUtf8::kMaxExpansion + 16, '#');
  const size_t written = converter.convert(gbk, out.data());
  EXPECT_EQ(written, gbk.size() * GbkToUtf8::kMaxExpansion);
  EXPECT_EQ(out.substr(written), std::string(16, '#'));
}

}  // namespace
