// The module's lines on the host's standard output under Windows: the
// caller never waits, whatever is behind the handle; a stuck output drops
// and counts lines; what is written is written in whole lines and in order.

#include "os/StandardOutput.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>

#include "os/win32/UniqueHandle.h"

namespace {

using os::win32::UniqueHandle;

const std::string kLine = "ret ==  0\n";

// Puts `handle` in place of the standard output while it lives.
class StdoutSwap {
 public:
  explicit StdoutSwap(HANDLE handle) : mSaved(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    std::fflush(stdout);
    ::SetStdHandle(STD_OUTPUT_HANDLE, handle);
  }
  ~StdoutSwap() { ::SetStdHandle(STD_OUTPUT_HANDLE, mSaved); }
  StdoutSwap(const StdoutSwap&) = delete;
  StdoutSwap& operator=(const StdoutSwap&) = delete;

 private:
  HANDLE mSaved;
};

// Polls `done` every 10 ms for at most 10 s.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    ::Sleep(10);
  }
  return done();
}

struct Writes {
  int accepted = 0;
  int dropped = 0;  // at once, by the calls themselves
};

// Writes `lines` lines on another thread, so that a call that waits shows
// as a failure here instead of a stuck test; `unblock` then frees it.
Writes writeLines(int lines, const std::function<void()>& unblock) {
  const uint64_t droppedBefore = os::droppedStandardOutputLines();
  auto writer = std::async(std::launch::async, [lines] {
    int accepted = 0;
    for (int i = 0; i < lines; ++i) {
      if (os::writeStandardOutputNow(kLine.data(), kLine.size())) ++accepted;
    }
    return accepted;
  });
  const bool finished = writer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  if (!finished) unblock();
  EXPECT_TRUE(finished) << "a call waited for the output";
  Writes result;
  result.accepted = writer.get();
  result.dropped = static_cast<int>(os::droppedStandardOutputLines() - droppedBefore);
  return result;
}

class AnonymousPipe {
 public:
  explicit AnonymousPipe(DWORD size) {
    HANDLE readRaw = nullptr;
    HANDLE writeRaw = nullptr;
    if (::CreatePipe(&readRaw, &writeRaw, nullptr, size)) {
      mRead.reset(readRaw);
      mWrite.reset(writeRaw);
    }
  }
  UniqueHandle mRead;
  UniqueHandle mWrite;

  // What arrives within 10 s, up to `wanted` bytes.
  std::string readUpTo(size_t wanted) {
    std::string got;
    char buffer[4096];
    eventually([&] {
      DWORD available = 0;
      while (got.size() < wanted && ::PeekNamedPipe(mRead.get(), nullptr, 0, nullptr, &available, nullptr) &&
             available > 0) {
        DWORD count = 0;
        if (!::ReadFile(mRead.get(), buffer, sizeof buffer, &count, nullptr)) break;
        got.append(buffer, count);
      }
      return got.size() >= wanted;
    });
    return got;
  }
};

TEST(StandardOutputTest, PipeNobodyReadsDropsLinesWithoutWaiting) {
  AnonymousPipe pipe(4096);
  ASSERT_TRUE(pipe.mWrite.valid());
  constexpr int kLines = 2000;  // 20,000 bytes: far more than the pipe holds
  StdoutSwap swap(pipe.mWrite.get());
  const Writes writes = writeLines(kLines, [&pipe] { pipe.mRead.reset(); });
  EXPECT_GT(writes.accepted, 0);
  EXPECT_GT(writes.dropped, 0);
  EXPECT_EQ(writes.accepted + writes.dropped, kLines);
  // Once read, every accepted line arrives whole and in order.
  const size_t expected = static_cast<size_t>(writes.accepted) * kLine.size();
  const std::string got = pipe.readUpTo(expected);
  ASSERT_EQ(got.size(), expected);
  std::string lines;
  for (int i = 0; i < writes.accepted; ++i) lines += kLine;
  EXPECT_EQ(got, lines);
}

TEST(StandardOutputTest, LinesTheOutputRefusesAreCounted) {
  AnonymousPipe pipe(4096);
  ASSERT_TRUE(pipe.mWrite.valid());
  pipe.mRead.reset();
  StdoutSwap swap(pipe.mWrite.get());
  const uint64_t before = os::droppedStandardOutputLines();
  // Queued at once; the writer then finds the reader gone.
  EXPECT_EQ(writeLines(3, [] {}).accepted, 3);
  EXPECT_TRUE(eventually([before] { return os::droppedStandardOutputLines() - before == 3; }))
      << os::droppedStandardOutputLines() - before;
}

TEST(StandardOutputTest, NoStandardOutputDropsAtOnce) {
  StdoutSwap swap(nullptr);
  const Writes writes = writeLines(2, [] {});
  EXPECT_EQ(writes.accepted, 0);
  EXPECT_EQ(writes.dropped, 2);
}

TEST(StandardOutputTest, FileTakesEveryLine) {
  char directory[MAX_PATH];
  char path[MAX_PATH];
  ASSERT_NE(::GetTempPathA(sizeof directory, directory), 0u);
  ASSERT_NE(::GetTempFileNameA(directory, "ort", 0, path), 0u);
  {
    UniqueHandle file(::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file.valid());
    StdoutSwap swap(file.get());
    const Writes writes = writeLines(50, [] {});
    EXPECT_EQ(writes.accepted, 50);
    EXPECT_EQ(writes.dropped, 0);
    LARGE_INTEGER size{};
    EXPECT_TRUE(eventually([&] { return ::GetFileSizeEx(file.get(), &size) && size.QuadPart == 500; }))
        << size.QuadPart;
  }
  ::DeleteFileA(path);
}

TEST(StandardOutputTest, EmptyLineIsNoWrite) {
  StdoutSwap swap(nullptr);
  const uint64_t before = os::droppedStandardOutputLines();
  EXPECT_TRUE(os::writeStandardOutputNow("", 0));
  EXPECT_EQ(os::droppedStandardOutputLines(), before);
}

// The notice line comes as UTF-8. A file or a pipe gets the GBK bytes of
// the module's texts (the plain literal here, compiled as GBK), which a
// code page 936 reader shows right; ASCII lines stay as they are.
TEST(StandardOutputTest, FileGetsTheLinesAsGbk) {
  const std::string notice = u8"发送通知命令给master：IP:10.1.2.3 Port:4660\n";
  const std::string gbk = "发送通知命令给master：IP:10.1.2.3 Port:4660\n";
  ASSERT_NE(notice, gbk);
  AnonymousPipe pipe(4096);
  ASSERT_TRUE(pipe.mWrite.valid());
  StdoutSwap swap(pipe.mWrite.get());
  ASSERT_TRUE(os::writeStandardOutputNow(notice.data(), notice.size()));
  ASSERT_TRUE(os::writeStandardOutputNow(kLine.data(), kLine.size()));
  EXPECT_EQ(pipe.readUpTo(gbk.size() + kLine.size()), gbk + kLine);
}

// A console gets the text itself, whatever its code page: read back from
// the console's screen buffer as UTF-16.
TEST(StandardOutputTest, ConsoleShowsTheTextInAnyCodePage) {
  // Fails when the process has a console already, which serves as well.
  const bool madeConsole = ::AllocConsole() != 0;
  UniqueHandle screen(::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                  nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr));
  if (!screen.valid()) {
    if (madeConsole) ::FreeConsole();
    GTEST_SKIP() << "no console here: " << ::GetLastError();
  }
  const UINT codePage = ::GetConsoleOutputCP();
  // A Western code page, where the GBK bytes would show as other letters.
  ::SetConsoleOutputCP(1252);
  const std::string notice = u8"发送通知命令给master：IP:10.1.2.3 Port:4660\n";
  {
    StdoutSwap swap(screen.get());
    ASSERT_TRUE(os::writeStandardOutputNow(notice.data(), notice.size()));
    const std::wstring expected = L"发送通知命令给master：IP:10.1.2.3 Port:4660";
    std::wstring shown;
    eventually([&] {
      wchar_t cells[128] = {};
      DWORD read = 0;
      if (!::ReadConsoleOutputCharacterW(screen.get(), cells, 128, COORD{0, 0}, &read)) return false;
      shown.assign(cells, read);
      return shown.compare(0, expected.size(), expected) == 0;
    });
    EXPECT_EQ(shown.substr(0, expected.size()), expected);
  }
  ::SetConsoleOutputCP(codePage);
  screen.reset();
  if (madeConsole) ::FreeConsole();
}

}  // namespace
