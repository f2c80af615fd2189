/*
 * Joins and escapes strings only; AgentPipeName() and AgentEventName() leave PID bytes raw, so
 * EncodeObjectName() has to run before their results enter a path.
 */
#include "agent/AgentNames.h"

#include <cstdio>

namespace Pelvane {
namespace Ortolan {

std::string AgentDisplayName(const uint8_t pid[4], uint32_t cid) {
  // Longest case: 4 PID bytes, 11 characters for "-2147483648" and the NUL make 16.
  char name[20] = {};
  std::snprintf(name, sizeof name, "%.4s%d", reinterpret_cast<const char*>(pid), static_cast<int32_t>(cid));
  return name;
}

std::string AgentPipeName(const std::string& displayName) { return displayName + "listenPipeName"; }

std::string AgentEventName(const std::string& displayName) { return displayName + "Condition"; }

std::string EncodeObjectName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(name.size());
  for (char c : name) {
    const uint8_t byte = static_cast<uint8_t>(c);
    // Escaping '%' too keeps different names apart: "/" gives "%2F", a literal "%2F" gives
    // "%252F".
    if (byte < 0x20 || c == '/' || c == '%' || IsObjectNamespaceSeparator(c)) {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

}  // namespace Ortolan
}  // namespace Pelvane
