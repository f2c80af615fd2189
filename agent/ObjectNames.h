#pragma once
// Names of machine-wide objects. The agent link names them as
// "Global\<name>", the machine-wide namespace; the system's shared-memory
// names are "/<name>", which already are machine-wide.

#include <string>

namespace Pelvane {
namespace Ortolan {

// "Global\X" becomes "/X"; any other name gets "/" in front.
std::string posixObjectName(const std::string& givenName);

}  // namespace Ortolan
}  // namespace Pelvane
