/*
 * One lock spans text, newline and flush; callers must share one object for it to work.
 */
#include "LineOutput.h"

#include <cstdio>

namespace tools {
namespace agent {

void LineOutput::write(const std::string& line) {
  MutexLock hold(mMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace agent
}  // namespace tools
