#pragma once
// A system error code as text, for the agent's one-line messages.

#include <windows.h>

#include <string>

namespace tools {
namespace agent {

// "what: <system text> (error N)".
std::string describeError(const std::string& what, DWORD code);

}  // namespace agent
}  // namespace tools
