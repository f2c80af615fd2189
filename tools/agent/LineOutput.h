#pragma once
// The agent's standard output: whole lines, each flushed at once, since the
// reader is usually a pipe.

#include <mutex>
#include <string>

#include "platform/common/Mutex.h"

namespace tools {
namespace agent {

// Thread-safe: mMutex keeps lines from different threads apart.
class LineOutput {
 public:
  LineOutput() = default;
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  void write(const std::string& line);

 private:
  Mutex<std::mutex> mMutex;  // guards standard output
};

}  // namespace agent
}  // namespace tools
