#pragma once
// The log's file target: appends to the file at its path and, at most once
// per check interval, looks whether the path still names the open file. When
// the file was moved away or removed (logrotate without copytruncate), it
// opens the path again, so the next lines go to a new file of the old name.
// Runs on the writer thread alone (spdlog's null mutex).

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace log_writer {

class RotatableFileSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  static constexpr std::chrono::milliseconds kCheckEvery{1000};

  // Throws spdlog::spdlog_ex when the file cannot be opened.
  explicit RotatableFileSink(std::string path, std::chrono::milliseconds checkEvery = kCheckEvery);
  ~RotatableFileSink() override;
  RotatableFileSink(const RotatableFileSink&) = delete;
  RotatableFileSink& operator=(const RotatableFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void reopenIfMoved();

  // Constant after construction.
  const std::string mPath;
  const std::chrono::milliseconds mCheckEvery;
  // The writer thread only.
  std::FILE* mFile = nullptr;
  std::chrono::steady_clock::time_point mLastCheck;
};

}  // namespace log_writer
