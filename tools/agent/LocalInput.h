#pragma once
// A path given as an input, as libavformat is to open it: a regular file,
// which the ingest paces by its time stamps, or on POSIX a FIFO, opened
// without blocking and read through "pipe:N" (its open() would otherwise
// wait for a writer, and nothing interrupts that).

#include <memory>
#include <string>
#include <utility>

namespace tools {
namespace agent {

// Constant after open(); the descriptor is closed with the object.
class LocalInput {
 public:
  // Null, with the reason in *error, for a path that is neither.
  static std::unique_ptr<LocalInput> open(const std::string& path, std::string* error);
  ~LocalInput();
  LocalInput(const LocalInput&) = delete;
  LocalInput& operator=(const LocalInput&) = delete;

  const std::string& url() const { return mUrl; }
  bool isFile() const { return mIsFile; }

 private:
  LocalInput(std::string url, bool isFile, int fd) : mUrl(std::move(url)), mIsFile(isFile), mFd(fd) {}

  const std::string mUrl;
  const bool mIsFile;
  const int mFd;  // the FIFO's, or -1
};

}  // namespace agent
}  // namespace tools
