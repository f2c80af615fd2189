/*
 * Tests the log from both of its outlets: the records handed to captures inside the process, and
 * the lines that reach the file. A typical test installs a LogRecorder, writes through Log, then
 * compares the captured records with the lines parsed back from the fixture's file. The fixture's
 * line helpers flush first, so a line missing from their result was not written rather than merely
 * late. Records are captured whatever the level, while the file obeys the level and may drop
 * records under load.
 */
#include "platform/log/Log.h"
#include "platform/log/LogCapture.h"

#include "os/SystemInfo.h"
#include "platform/log/LogFixture.h"
#include "platform/log/LogTestSupport.h"
#include "support/LogRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using logtest::Line;
using logtest::parseLine;
using namespace std::chrono_literals;

using logtest::kModule;
using logtest::LogTest;

TEST_F(LogTest, ChineseFormatIsCapturedAsGbkAndWrittenAsUtf8) {
  Log::setLevel(LogLevel::Warning);
  LogRecorder recorder;
  const char* const format = "%s 新建频道。program id %s";
  Log::writeWarning(kModule, 2, format, "Pelvane::Ortolan::LiveChannelManager::RequstChannel", "ABCD42");

  // These bytes spell the format in GBK, so the lookup finds the record only if the capture got
  // the format in that encoding. The formatted text, by contrast, is expected in UTF-8 both in the
  // record and in the file.
  const std::string gbkFormat(
      "\x25\x73\x20\xd0\xc2\xbd\xa8\xc6\xb5\xb5\xc0\xa1\xa3"
      "program id %s");
  const std::string text = u8"Pelvane::Ortolan::LiveChannelManager::RequstChannel 新建频道。program id ABCD42";
  std::vector<LogRecord> records = recorder.withFormat(gbkFormat);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, LogLevel::Warning);
  EXPECT_EQ(records[0].module, kModule);
  EXPECT_EQ(records[0].category, 2u);
  EXPECT_EQ(records[0].text, text);

  std::vector<Line> lines = linesWithText(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "warning");
  EXPECT_EQ(lines[0].module, "0x40000000000000");
  EXPECT_EQ(lines[0].category, 2u);
  // The line must carry the id of the thread that logged, which here is the test's own.
  EXPECT_EQ(lines[0].tid, os::currentThreadId());
}

struct DirectiveCase {
  const char* name;
  const char* format;
  // Each case makes its own call, so the arguments reach the log with their real types and count,
  // which a plain table of values could not do.
  std::function<void(const char*)> write;
  std::string text;
};

TEST_F(LogTest, DirectivesFormatTheirArguments) {
  // Both 32-bit halves are non-zero and differ, so losing or swapping one would show in the
  // output.
  const int64_t above32 = 0x1122334455667788;
  // The mixed rows put arguments after a 64-bit one, so reading that one at the wrong size would
  // spoil what follows: 1, 1 << 40 and 2 must give "1 10000000000 2", the middle number in hex.
  const DirectiveCase cases[] = {
      {"string", "[%s]", [](const char* f) { Log::writeWarning(kModule, 1, f, "abc"); }, "[abc]"},
      {"negative int", "%d", [](const char* f) { Log::writeWarning(kModule, 1, f, -42); }, "-42"},
      {"int min", "%d", [](const char* f) { Log::writeWarning(kModule, 1, f, INT32_MIN); }, "-2147483648"},
      {"unsigned", "%u", [](const char* f) { Log::writeWarning(kModule, 1, f, 4000000000u); }, "4000000000"},
      {"pts", "pts=0x%I64x", [&](const char* f) { Log::writeWarning(kModule, 1, f, above32); }, "pts=0x1122334455667788"},
      {"2^32", "%I64x", [](const char* f) { Log::writeWarning(kModule, 1, f, int64_t{1} << 32); }, "100000000"},
      {"I64d negative", "%I64d", [](const char* f) { Log::writeWarning(kModule, 1, f, int64_t{-5000000000}); },
       "-5000000000"},
      {"I64u all ones", "%I64u", [](const char* f) { Log::writeWarning(kModule, 1, f, int64_t{-1}); },
       "18446744073709551615"},
      {"I64x with width", "%08I64x|%-6I64d|", [](const char* f) { Log::writeWarning(kModule, 1, f, int64_t{0xabc}, int64_t{7}); },
       "00000abc|7     |"},
      {"percent", "100%% %d%%", [](const char* f) { Log::writeWarning(kModule, 1, f, 5); }, "100% 5%"},
      {"mixed", "%s 向vorlane 回调帧 pts=0x%I64x program id %s request id %d ",
       [&](const char* f) {
         Log::writeWarning(kModule, 1, f, "Pelvane::Ortolan::IReceiver4Impl::DeliverThreadFunction", above32, "ABCD42", -7);
       },
       u8"Pelvane::Ortolan::IReceiver4Impl::DeliverThreadFunction 向vorlane 回调帧 pts=0x1122334455667788 "
       u8"program id ABCD42 request id -7 "},
      {"mixed unsigned after 64-bit", "%u %I64x %u", [](const char* f) { Log::writeWarning(kModule, 1, f, 1u, int64_t{1} << 40, 2u); },
       "1 10000000000 2"},
  };

  for (const DirectiveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case keeps the count at one record.
    LogRecorder recorder;
    c.write(c.format);
    std::vector<LogRecord> records = recorder.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].format, c.format);
    EXPECT_EQ(records[0].text, c.text);
    EXPECT_EQ(linesWithText(c.text).size(), 1u);
  }
}

struct LevelCase {
  LogLevel configured;
  bool debug, warning, error;  // reach the file
};

// Runs each level with and without a capture, because a capture must receive filtered records
// without letting them into the file. At Warning, for example, the file gets the warning and the
// error while the recorder gets all three.
TEST_F(LogTest, ConfiguredLevelFiltersTheFileButNotTheCapture) {
  const LevelCase cases[] = {
      {LogLevel::Debug, true, true, true},
      {LogLevel::Warning, false, true, true},
      {LogLevel::Error, false, false, true},
      {LogLevel::Off, false, false, false},
  };
  // The file keeps growing through the test, so the round number, 1 to 8, makes each text unique
  // and lets the counts below be exactly 0 or 1.
  int round = 0;
  for (const LevelCase& c : cases) {
    for (const bool capturing : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "level " << static_cast<int>(c.configured) << " capturing " << capturing);
      Log::setLevel(c.configured);
      EXPECT_EQ(Log::level(), c.configured);
      // Optional so that it exists only in the capturing rounds and is removed at the end of each
      // one.
      std::optional<LogRecorder> recorder;
      if (capturing) {
        recorder.emplace();
      }
      ++round;
      Log::writeDebug(kModule, 1, "level round %d debug", round);
      Log::writeWarning(kModule, 1, "level round %d warning", round);
      Log::writeError(kModule, 1, "level round %d error", round);

      const std::string prefix = "level round " + std::to_string(round);
      EXPECT_EQ(linesWithText(prefix + " debug").size(), c.debug ? 1u : 0u);
      EXPECT_EQ(linesWithText(prefix + " warning").size(), c.warning ? 1u : 0u);
      EXPECT_EQ(linesWithText(prefix + " error").size(), c.error ? 1u : 0u);
      if (recorder) {
        std::vector<LogRecord> records = recorder->records();
        ASSERT_EQ(records.size(), 3u);
        EXPECT_EQ(records[0].level, LogLevel::Debug);
        EXPECT_EQ(records[1].level, LogLevel::Warning);
        EXPECT_EQ(records[2].level, LogLevel::Error);
      }
    }
  }
}

// Covers each kind of bad byte in an argument: 0xff never starts a character, 0xfe is followed by
// '?', which is too low for a trail byte, and 0x81 has nothing after it. The line break is escaped
// too, so the record stays on one line of the file.
TEST_F(LogTest, ArgumentBytesThatAreNotGbkOrBreakLinesAreEscaped) {
  LogRecorder recorder;
  Log::writeError(kModule, 2, "%s 频道 url %s", "Op", "http://h/\xff\xfe?a=1\r\nb\x81");
  const std::string text = u8"Op 频道 url http://h/\\xff\\xfe?a=1\\x0d\\x0ab\\x81";
  std::optional<LogRecord> record = recorder.find("%s 频道 url %s");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->text, text);
  std::vector<Line> lines = linesWithText(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "error");
}

struct LongCase {
  const char* name;
  std::string argument;
  std::string text;
};

TEST_F(LogTest, LongRecordsAreCompleteUpTo64KiBThenCutWithAMarker) {
  const std::string kanji = "\xc6\xb5";  // GBK for the character below
  std::string utf8Kanjis;
  // The argument below is one 'x' and then two-byte characters. Of the 65536 bytes allowed, 1 +
  // 32767 * 2 = 65535 are used, and the next character would need two more, so 32767 of them
  // remain. The limit counts GBK bytes: in UTF-8 the kept text is 1 + 32767 * 3 = 98302 bytes
  // long.
  for (int i = 0; i < 32767; ++i) {
    utf8Kanjis += u8"频";
  }
  const LongCase cases[] = {
      {"beyond the stack buffer", std::string(10000, 'a'), std::string(10000, 'a')},
      {"exactly the limit", std::string(65536, 'b'), std::string(65536, 'b')},
      {"over the limit", std::string(100000, 'c'), std::string(65536, 'c') + " [truncated]"},
      // 65536 falls inside a double-byte character, which is dropped whole.
      {"cut inside a character",
       [&] {
         // The single byte in front puts the characters at odd offsets, so the limit falls in the
         // middle of one.
         std::string s = "x";
         for (int i = 0; i < 40000; ++i) {
           s += kanji;
         }
         return s;
       }(),
       "x" + utf8Kanjis + " [truncated]"},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder recorder;
    Log::writeWarning(kModule, 1, "%s", c.argument.c_str());
    std::vector<LogRecord> records = recorder.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text.size(), c.text.size());
    // Compared as a bool so that a failure does not print two texts of 64 KiB; the size check
    // above gives the useful numbers.
    EXPECT_TRUE(records[0].text == c.text);
    EXPECT_EQ(linesWithText(c.text).size(), 1u);
  }
}

// Eight threads log 1500 records each while captures are added and removed. The recorder must see
// all 12000; the file may miss some, but only as many as the drop counter admits.
TEST_F(LogTest, ConcurrentWritersLoseNoCapturedRecordAndWriteWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  const char* const format = "writer %d record %d 频道 %s";
  Log::setLevel(LogLevel::Debug);
  // The counter is not reset for this test, so only its growth from here on counts.
  const uint64_t droppedBefore = Log::droppedRecords();
  LogRecorder recorder;

  // Captures come and go while the writers run.
  std::atomic<bool> writing{true};
  // Adding and removing captures must not disturb the recorder, which stays installed throughout.
  // The loop ends after 500 turns or once the writers are done, whichever comes first.
  std::thread flapper([&] {
    for (int i = 0; i < 500 && writing.load(); ++i) {
      LogCapture capture([](const LogRecord&) {});
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop changes it while earlier threads are still
    // running.
    writers.emplace_back([t, format] {
      for (int i = 0; i < kPerThread; ++i) {
        switch (i % 3) {
          case 0:
            Log::writeDebug(kModule, 1, format, t, i, "ABCD1");
            break;
          case 1:
            Log::writeWarning(kModule, 1, format, t, i, "ABCD1");
            break;
          default:
            Log::writeError(kModule, 1, format, t, i, "ABCD1");
            break;
        }
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  writing.store(false);
  flapper.join();

  // Thread and record number make each text unique, so the size of the set is the number of
  // distinct records and a duplicate cannot hide a loss.
  std::set<std::string> texts;
  for (const LogRecord& record : recorder.withFormat(format)) {
    texts.insert(record.text);
  }
  EXPECT_EQ(texts.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(texts.count(u8"writer 7 record 1499 频道 ABCD1"), 1u);

  std::set<std::string> written;
  for (const Line& line : writtenLines()) {
    if (line.text.rfind("writer ", 0) == 0) {
      // A torn line, or one mixed from two writers, would match no captured text.
      EXPECT_EQ(texts.count(line.text), 1u) << line.text;
      written.insert(line.text);
    }
  }
  const uint64_t dropped = Log::droppedRecords() - droppedBefore;
  // Each record must be either in the file or counted as dropped; a silent loss makes the sum fall
  // short of 12000.
  EXPECT_EQ(written.size() + dropped, static_cast<size_t>(kThreads * kPerThread));
}

TEST_F(LogTest, RemovedCaptureReceivesNothingMore) {
  // With the file switched off, the capture alone decides whether a record is received.
  Log::setLevel(LogLevel::Off);
  // Declared outside the block so that it outlives the capture whose callback refers to it.
  std::atomic<int> received{0};
  {
    LogCapture capture([&](const LogRecord&) { received.fetch_add(1); });
    Log::writeDebug(kModule, 1, "while captured");
  }
  Log::writeDebug(kModule, 1, "after the capture");
  EXPECT_EQ(received.load(), 1);
}

// A successful switch sends later records to the new file only. A failed one must leave the
// current file in use, so the third record also lands in the second file.
TEST_F(LogTest, SetFileMovesLaterRecordsAndKeepsTheOldFileOnFailure) {
  logtest::TempLogFile second("second");
  Log::writeWarning(kModule, 2, "before the switch");
  ASSERT_TRUE(Log::setFile(second.path()));
  Log::writeWarning(kModule, 2, "after the switch");
  // A regular file cannot be a directory.
  EXPECT_FALSE(Log::setFile(second.path() + "/y.log"));
  Log::writeWarning(kModule, 2, "after the failed switch");
  // contents() reads the file as it is and does not flush, unlike the fixture's line helpers.
  ASSERT_TRUE(Log::flush());

  const std::string first = mFile.contents();
  const std::string next = second.contents();
  // The line break in the search text shows that the message ends its line with nothing after it.
  EXPECT_NE(first.find("before the switch\n"), std::string::npos);
  EXPECT_EQ(first.find("after the switch"), std::string::npos);
  EXPECT_NE(next.find("after the switch\n"), std::string::npos);
  EXPECT_NE(next.find("after the failed switch\n"), std::string::npos);
  EXPECT_EQ(next.find("before the switch"), std::string::npos);
}

}  // namespace
