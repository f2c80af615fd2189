/*
 * Builds the POSIX form of a machine-wide object name.
 */
#include "agent/ObjectNames.h"

namespace Pelvane {
namespace Ortolan {
namespace {

constexpr const char kGlobalPrefix[] = "Global\\";

}  // namespace

std::string posixObjectName(const std::string& givenName) {
  const std::string prefix(kGlobalPrefix);
  // A name shorter than the prefix compares unequal, so it is kept whole after the slash.
  if (givenName.compare(0, prefix.size(), prefix) == 0) return "/" + givenName.substr(prefix.size());
  return "/" + givenName;
}

}  // namespace Ortolan
}  // namespace Pelvane
