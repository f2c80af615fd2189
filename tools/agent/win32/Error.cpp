/*
 * Formats a Windows error code as one line, using the system's own message without its trailing
 * line break.
 */
#include "Error.h"

namespace tools {
namespace agent {

std::string describeError(const std::string& what, DWORD code) {
  char text[256] = {};
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
  // The system's texts end in a line break.
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
  // If the system has no text, length is 0 and "what: (error N)" remains.
  std::string described = what + ": ";
  described.append(text, length);
  if (length > 0) described += " ";
  return described + "(error " + std::to_string(code) + ")";
}

}  // namespace agent
}  // namespace tools
