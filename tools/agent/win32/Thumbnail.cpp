// The Windows agent has no libavcodec: its programs have no pictures.
#include "Thumbnail.h"

namespace tools {
namespace agent {

bool Thumbnail::make(uint32_t, const std::vector<uint8_t>&, const uint8_t*, size_t, ThumbnailImage*,
                     std::string* error) {
  *error = "no decoder on this system";
  return false;
}

}  // namespace agent
}  // namespace tools
