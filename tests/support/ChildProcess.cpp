/*
 * Runs a child process and collects its output. A reader thread cuts what osRead returns into
 * lines and stores them under mLock; the waiting methods sleep on mChanged and look at the stored
 * lines again at each wake. Ending goes through osWait first and the reader second, so an exit
 * status is handed out only after the remaining output had its chance to arrive.
 */
#include "support/ChildProcess.h"

namespace testhost {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& stderrPath, LineFilter filter)
    : mFilter(std::move(filter)) {
  if (argv.empty()) {
    mStartError = "no program";
    return;
  }
  // Started in the body, not the initializer list: the reader uses members declared after mReader,
  // which must exist first.
  if (osStart(argv, env, stderrPath)) mReader = std::thread([this] { readLines(); });
}

ChildProcess::~ChildProcess() {
  // Killing first normally ends the output, so stopReader() need not sit out its 5 s.
  kill();
  stopReader();
}

void ChildProcess::stopReader() {
  if (!mReader.joinable()) return;
  {
    // A process it started may hold its output open long after it ended.
    std::unique_lock<std::mutex> hold(mLock);
    mChanged.wait_for(hold, std::chrono::seconds(5), [&] { return mEof; });
  }
  mStopReading = true;
  mReader.join();
}

std::optional<std::string> ChildProcess::waitForLine(const Match& match, Clock::duration timeout) {
  std::unique_lock<std::mutex> hold(mLock);
  std::optional<std::string> found;
  // Scans from the first line at each wake, so a line that came before the call counts too. match
  // runs with mLock held and must not call lines().
  mChanged.wait_for(hold, timeout, [&] {
    for (const std::string& line : mLines) {
      if (match(line)) {
        found = line;
        return true;
      }
    }
    return mEof;
  });
  return found;
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& exact, Clock::duration timeout) {
  return waitForLine([&](const std::string& line) { return line == exact; }, timeout);
}

bool ChildProcess::waitForLineCount(size_t count, Clock::duration timeout) {
  std::unique_lock<std::mutex> hold(mLock);
  mChanged.wait_for(hold, timeout, [&] { return mLines.size() >= count || mEof; });
  return mLines.size() >= count;
}

std::vector<std::string> ChildProcess::lines() const {
  std::lock_guard<std::mutex> hold(mLock);
  return mLines;
}

size_t ChildProcess::countLines(const Match& match) const {
  size_t n = 0;
  for (const std::string& line : lines()) n += match(line) ? 1 : 0;
  return n;
}

std::optional<int> ChildProcess::waitExit(Clock::duration timeout) {
  if (!mStatus && started()) mStatus = osWait(timeout);
  if (!mStatus) return std::nullopt;
  stopReader();
  return mStatus;
}

void ChildProcess::kill() {
  if (!started() || mStatus) return;
  osKill();
  mStatus = osWait(std::chrono::seconds(60));
  // Recorded even when reaping timed out, so the destructor does not kill and wait again.
  if (!mStatus) mStatus = kKilledStatus;
}

void ChildProcess::readLines() {
  std::string partial;
  char buffer[4096];
  while (!mStopReading) {
    const long n = osRead(buffer, sizeof buffer);
    if (n < 0) continue;
    if (n == 0) break;
    partial.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = partial.find('\n')) != std::string::npos) {
      std::string line = partial.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      partial.erase(0, end + 1);
      // Filtered before mLock is taken, so a slow filter does not block the waiting test.
      if (mFilter) line = mFilter(std::move(line));
      std::lock_guard<std::mutex> hold(mLock);
      mLines.push_back(std::move(line));
      mChanged.notify_all();
    }
  }
  osCloseOutput();
  std::lock_guard<std::mutex> hold(mLock);
  if (!partial.empty()) mLines.push_back(partial);
  mEof = true;
  mChanged.notify_all();
}

}  // namespace testhost
