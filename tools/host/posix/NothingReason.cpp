/*
 * Tells why a program delivers nothing by checking the path where its agent's socket should be.
 * The program's URL gives the name, name and pipe directory give the path, and the first check
 * that fails supplies the message. An empty result means that a socket is there and its owner is
 * accepted, so the cause lies elsewhere.
 */
#include "host/NothingReason.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/AgentPath.h"

namespace tools {
namespace {

// The plug-in's rule: root, this process's user, and ORTOLAN_TRUSTED_UIDS
// (decimal uids, comma-separated).
bool trusted(uid_t uid) {
  if (uid == 0 || uid == ::geteuid()) return true;
  const char* listed = std::getenv("ORTOLAN_TRUSTED_UIDS");
  if (listed == nullptr) return false;
  const std::string text = listed;
  size_t begin = 0;
  while (begin <= text.size()) {
    // The last item has no comma after it and ends with the text; begin then becomes size + 1,
    // which ends the loop.
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(begin, end - begin);
    const size_t first = item.find_first_not_of(" \t"), last = item.find_last_not_of(" \t");
    if (first != std::string::npos) {
      const std::string digits = item.substr(first, last - first + 1);
      // Ten digits hold any 32-bit uid and cannot overflow strtoull. From "1000, 12x" the item
      // 1000 is compared, while 12x is passed over without spoiling the rest.
      if (digits.size() <= 10 && digits.find_first_not_of("0123456789") == std::string::npos &&
          std::strtoull(digits.c_str(), nullptr, 10) == uid) {
        return true;
      }
    }
    begin = end + 1;
  }
  return false;
}

}  // namespace

std::string nothingReason(const std::string& programUrl) {
  std::string why;
  const std::optional<ProgramName> program = readProgramName(programUrl, &why);
  if (!program) return why;
  const char* const given = std::getenv("ORTOLAN_PIPE_DIR");
  const std::string directory = given == nullptr || *given == '\0' ? "/tmp" : given;
  const std::string path = agentPipePath(directory, *program);
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at this path is reported as not a socket.
  if (::lstat(path.c_str(), &info) != 0) {
    return "no agent's socket at " + path + " (checked the path: " + std::strerror(errno) +
           "; pipe directory " + directory + ", from ORTOLAN_PIPE_DIR or /tmp)";
  }
  if (!S_ISSOCK(info.st_mode)) return path + " is not a socket (checked the path)";
  if (!trusted(info.st_uid)) {
    return "the agent's socket " + path + " belongs to uid " + std::to_string(info.st_uid) +
           ", which the plug-in does not trust (checked the path); ORTOLAN_TRUSTED_UIDS=" +
           std::to_string(info.st_uid) + " trusts it";
  }
  return std::string();
}

}  // namespace tools
