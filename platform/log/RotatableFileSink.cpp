#include "platform/log/RotatableFileSink.h"

#include <spdlog/common.h>
#include <spdlog/details/os.h>

#include <cerrno>

#include "os/LogFile.h"

namespace log_writer {

namespace {

// Its folders are made as needed, as the log has always done.
std::FILE* openForAppend(const std::string& path) {
  spdlog::details::os::create_dir(spdlog::details::os::dir_name(path));
  return std::fopen(path.c_str(), "ab");
}

}  // namespace

RotatableFileSink::RotatableFileSink(std::string path, std::chrono::milliseconds checkEvery)
    : mPath(std::move(path)), mCheckEvery(checkEvery) {
  mFile = openForAppend(mPath);
  if (mFile == nullptr) {
    spdlog::throw_spdlog_ex("cannot open the log file " + mPath, errno);
  }
  mLastCheck = std::chrono::steady_clock::now();
}

RotatableFileSink::~RotatableFileSink() {
  if (mFile != nullptr) std::fclose(mFile);
}

void RotatableFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  reopenIfMoved();
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // Counted by the logger's error handler, as a failing sink's lines are.
  if (std::fwrite(line.data(), 1, line.size(), mFile) != line.size()) {
    spdlog::throw_spdlog_ex("cannot write to the log file " + mPath, errno);
  }
}

void RotatableFileSink::flush_() { std::fflush(mFile); }

void RotatableFileSink::reopenIfMoved() {
  const auto now = std::chrono::steady_clock::now();
  if (now - mLastCheck < mCheckEvery) return;
  mLastCheck = now;
  if (os::isSameFile(mFile, mPath.c_str())) return;
  // Until the path can be opened again (its folder gone, say), the lines go
  // on into the old file rather than nowhere.
  std::FILE* reopened = openForAppend(mPath);
  if (reopened == nullptr) return;
  std::fflush(mFile);
  std::fclose(mFile);
  mFile = reopened;
}

}  // namespace log_writer
