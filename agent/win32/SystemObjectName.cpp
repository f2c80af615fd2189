#include "agent/ObjectNames.h"

namespace Pelvane {
namespace Ortolan {

std::string systemObjectName(const std::string& givenName) { return givenName; }

}  // namespace Ortolan
}  // namespace Pelvane
