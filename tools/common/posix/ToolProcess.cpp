/*
 * POSIX streams write \n untranslated, so only localTime() has work here.
 */
#include "common/ToolProcess.h"

namespace tools {

void useBareLineEnds() {}

std::tm localTime(std::time_t seconds) {
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

}  // namespace tools
