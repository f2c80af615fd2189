#include <windows.h>

#include "common/AgentPath.h"
#include "host/NothingReason.h"

namespace tools {

std::string nothingReason(const std::string& programUrl) {
  std::string why;
  const std::optional<ProgramName> program = readProgramName(programUrl, &why);
  if (!program) return why;
  const std::string path = agentPipePath("\\\\.\\Pipe", *program);
  // Waits for no instance and takes none, so the agent sees no connection.
  if (!::WaitNamedPipeA(path.c_str(), 1) && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
    return "no agent's pipe " + path + " (checked the path)";
  }
  return "the agent's pipe " + path +
         " is there (checked the path); if its server's account is not trusted, ORTOLAN_TRUSTED_SIDS trusts it";
}

}  // namespace tools
