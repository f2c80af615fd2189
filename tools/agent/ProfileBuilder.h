#pragma once
// The profile the agent sends first on every connection, as a whole type-4
// message (format words in FormatWords.h). TextA is the program's display
// name, TextB the source ("synthetic" or the file's name); the other
// attributes are 0.

#include <cstdint>
#include <string>
#include <vector>

#include "FormatWords.h"
#include "MediaFile.h"
#include "SyntheticSource.h"

namespace tools {
namespace agent {

// Empty when the message cannot be built (out of memory).
std::vector<uint8_t> syntheticProfileMessage(const std::string& displayName, const SyntheticParams& params);
std::vector<uint8_t> fileProfileMessage(const std::string& displayName, const std::string& fileName,
                                        const std::vector<MediaStreamInfo>& streams);

}  // namespace agent
}  // namespace tools
