#pragma once
// The agent's config file: TOML, one [[program]] table per program.
//
//   [[program]]
//   name = "live-1"                 # PID-CID
//   input = "udp://239.1.1.1:5000"  # a libavformat URL, a file, or "synthetic"
//   backup = ["srt://b.example:9000"]
//   ts_program = 2                  # the program number inside a TS
//   loop = false                    # files: again from the start at the end
//   timeout = 5                     # seconds without data: the input is lost

#include <string>
#include <vector>

#include "AgentOptions.h"

namespace tools {
namespace agent {

// Reads path into *programs; false, with the file, line and key in *error,
// when anything in it will not do (then *programs is left as it was).
bool loadAgentConfig(const std::string& path, std::vector<ProgramSpec>* programs, std::string* error);

}  // namespace agent
}  // namespace tools
