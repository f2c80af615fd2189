#include "agent/ObjectNames.h"

namespace Pelvane {
namespace Ortolan {
namespace {

constexpr const char kGlobalPrefix[] = "Global\\";

}  // namespace

std::string posixObjectName(const std::string& specName) {
  const std::string prefix(kGlobalPrefix);
  if (specName.compare(0, prefix.size(), prefix) == 0) return "/" + specName.substr(prefix.size());
  return "/" + specName;
}

}  // namespace Ortolan
}  // namespace Pelvane
