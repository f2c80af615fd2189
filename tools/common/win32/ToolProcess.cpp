/*
 * Puts stdout and stderr in binary mode, and converts times with localtime_s, whose arguments run
 * opposite to localtime_r's.
 */
#include "common/ToolProcess.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace tools {

void useBareLineEnds() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::tm localTime(std::time_t seconds) {
  std::tm local{};
  localtime_s(&local, &seconds);
  return local;
}

}  // namespace tools
