// The log's cases that need POSIX files: a FIFO that stops taking data, a
// file renamed or removed under the log, and standard error as the
// journal's stream.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

using logtest::kModule;
using logtest::Line;
using logtest::LogTest;
using logtest::parseLine;
using namespace std::chrono_literals;

// A FIFO nobody reads stands for a log file that stops taking data.
TEST_F(LogTest, FullQueueDropsAndCountsInsteadOfBlockingTheCaller) {
  const std::string fifo = mFile.path() + ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << errno;
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0) << errno;
  ASSERT_TRUE(Log::setFile(fifo));
  Log::setLevel(LogLevel::Debug);
  const uint64_t droppedBefore = Log::droppedRecords();

  // Nobody reads the pipe: the writer thread blocks on it and the queue fills.
  constexpr int kRecords = 30000;
  const std::string payload(200, 'p');
  std::future<void> writing = std::async(std::launch::async, [&] {
    for (int i = 0; i < kRecords; ++i) {
      Log::writeDebug(kModule, 1, "flood %d %s", i, payload.c_str());
    }
  });
  const bool finished = writing.wait_for(60s) == std::future_status::ready;

  // Drain the pipe so that everything can finish whatever happened.
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (draining.load() && std::chrono::steady_clock::now() < deadline) {
      if (::read(reader, buffer, sizeof(buffer)) <= 0) {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  writing.wait();
  EXPECT_TRUE(finished) << "a full queue blocked the caller";
  EXPECT_GE(Log::droppedRecords() - droppedBefore, static_cast<uint64_t>(kRecords / 2));
  EXPECT_TRUE(Log::setFile(mFile.path()));
  draining.store(false);
  drain.join();
  ::close(reader);
  ::unlink(fifo.c_str());

  Log::writeWarning(kModule, 1, "written after the flood");
  EXPECT_EQ(linesWithText("written after the flood").size(), 1u);
}

// logrotate without copytruncate moves the file away (or a cleaner removes
// it); within a second the log writes to a new file of the old name.
TEST_F(LogTest, FileMovedAwayOrRemovedIsOpenedAgainUnderItsName) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "moved");
    const std::string moved = mFile.path() + ".1";
    Log::writeWarning(kModule, 2, "before the rotation");
    ASSERT_TRUE(Log::flush());
    if (remove) {
      ASSERT_EQ(::unlink(mFile.path().c_str()), 0);
    } else {
      ASSERT_EQ(::rename(mFile.path().c_str(), moved.c_str()), 0);
    }
    std::this_thread::sleep_for(1100ms);
    Log::writeWarning(kModule, 2, "after the rotation");
    ASSERT_TRUE(Log::flush());
    const std::vector<Line> lines = writtenLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "after the rotation");
    if (!remove) {
      std::ifstream old(moved);
      const std::string kept((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
      EXPECT_NE(kept.find("before the rotation\n"), std::string::npos);
      EXPECT_EQ(kept.find("after the rotation"), std::string::npos);
      ::unlink(moved.c_str());
    }
    ASSERT_EQ(::unlink(mFile.path().c_str()), 0);
    ASSERT_TRUE(Log::setFile(mFile.path()));
  }
}

// Under systemd, standard error is the journal's stream: it stamps the lines
// itself and reads their priority from a "<N>" prefix.
TEST_F(LogTest, StandardErrorThatIsTheJournalGetsPrioritiesInsteadOfTimeStamps) {
  logtest::TempLogFile journal("journal");
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  const int fd = ::open(journal.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, STDERR_FILENO), STDERR_FILENO);
  ::close(fd);
  struct stat info {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &info), 0);
  struct Case {
    const char* stream;  // JOURNAL_STREAM
    bool journal;
  };
  const std::string ours = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  const std::string other = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
  for (const Case& c : {Case{ours.c_str(), true}, Case{other.c_str(), false}}) {
    ::setenv("JOURNAL_STREAM", c.stream, 1);
    ASSERT_TRUE(Log::setFile(""));
    Log::writeWarning(kModule, 2, "a warning");
    Log::writeError(kModule, 2, "an error");
    Log::writeDebug(kModule, 2, "a debug record");
    ASSERT_TRUE(Log::flush());
  }
  ::unsetenv("JOURNAL_STREAM");
  ASSERT_TRUE(Log::setFile(mFile.path()));
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);

  const std::vector<std::string> lines = journal.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "<4>warning 0x40000000000000 2 " + std::to_string(os::currentThreadId()) + " a warning");
  EXPECT_EQ(lines[1], "<3>error   0x40000000000000 2 " + std::to_string(os::currentThreadId()) + " an error");
  // Another stream under the name: an ordinary line.
  ASSERT_TRUE(parseLine(lines[2]).has_value()) << lines[2];
  EXPECT_EQ(parseLine(lines[2])->text, "a warning");
}

}  // namespace
