#pragma once
// Names of machine-wide objects. The agent link names them as
// "Global\<name>", the machine-wide namespace. That is the real name on
// Windows; POSIX shared-memory names are "/<name>", which already are
// machine-wide.

#include <string>

namespace Pelvane {
namespace Ortolan {

// "Global\X" becomes "/X"; any other name gets "/" in front.
std::string posixObjectName(const std::string& givenName);

// The name the system knows the object by: posixObjectName() on POSIX, the
// given name unchanged on Windows.
std::string systemObjectName(const std::string& givenName);

}  // namespace Ortolan
}  // namespace Pelvane
