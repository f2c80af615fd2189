#pragma once
// The log tests' fixture: each test writes to its own file and leaves the
// log as it found it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/log/LogTestSupport.h"

namespace logtest {

inline constexpr int64_t kModule = 0x40000000000000;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mSavedLevel = Log::level();
    ASSERT_TRUE(Log::setFile(mFile.path()));
  }
  void TearDown() override {
    Log::setLevel(mSavedLevel);
    EXPECT_TRUE(Log::setFile(""));
  }

  // The parsed lines of the file once everything written so far is out;
  // a line that does not have the layout fails the test.
  std::vector<Line> writtenLines() {
    EXPECT_TRUE(Log::flush());
    std::vector<Line> lines;
    for (const std::string& raw : mFile.lines()) {
      std::optional<Line> line = parseLine(raw);
      EXPECT_TRUE(line.has_value()) << "malformed line: " << raw;
      if (line) {
        lines.push_back(*line);
      }
    }
    return lines;
  }

  std::vector<Line> linesWithText(const std::string& text) {
    std::vector<Line> found;
    for (const Line& line : writtenLines()) {
      if (line.text == text) {
        found.push_back(line);
      }
    }
    return found;
  }

  logtest::TempLogFile mFile{::testing::UnitTest::GetInstance()->current_test_info()->name()};
  LogLevel mSavedLevel = LogLevel::Warning;
};

}  // namespace logtest
