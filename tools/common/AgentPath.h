#pragma once
// Where the plug-in looks for a program's agent, derived the plug-in's way:
// the display name (PID up to its first NUL, then the CID as a signed
// decimal), "listenPipeName" after it, encoded as one component of an OS
// object name, inside the pipe directory. For tools that cannot link the
// plug-in's core.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/ProgramName.h"

namespace tools {

inline std::string agentDisplayName(const ProgramName& program) {
  std::string name;
  for (size_t i = 0; i < program.pid.size() && i < 4 && program.pid[i] != '\0'; ++i) name += program.pid[i];
  return name + std::to_string(static_cast<int32_t>(program.cid));
}

// '/', '%' and bytes below 0x20 (on Windows also '\') as %XX.
inline std::string encodeObjectName(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
#ifdef _WIN32
    const bool escape = byte < 0x20 || c == '/' || c == '%' || c == '\\';
#else
    const bool escape = byte < 0x20 || c == '/' || c == '%';
#endif
    if (escape) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// The pipe directory in use: $ORTOLAN_PIPE_DIR or /tmp; \\.\Pipe on Windows.
inline std::string agentPipeDirectory() {
#ifdef _WIN32
  return "\\\\.\\Pipe";
#else
  const char* directory = std::getenv("ORTOLAN_PIPE_DIR");
  return directory == nullptr || *directory == '\0' ? "/tmp" : directory;
#endif
}

inline std::string agentPipePath(const std::string& directory, const ProgramName& program) {
#ifdef _WIN32
  const char separator = '\\';
#else
  const char separator = '/';
#endif
  return directory + separator + encodeObjectName(agentDisplayName(program) + "listenPipeName");
}

}  // namespace tools
