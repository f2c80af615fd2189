#include "media/ProfileMessage.h"

namespace Pelvane {
namespace Ortolan {

bool ReadProfileMessage(const uint8_t* message, uint32_t length, iptv::IProgram* profile) {
  if (profile == nullptr) {
    return false;
  }
  if (message == nullptr) {
    profile->UnSerialize(nullptr, 0);
    return true;
  }
  const uint32_t payloadAt = length < kProfilePayloadOffset ? length : kProfilePayloadOffset;
  profile->UnSerialize(message + payloadAt, length - payloadAt);
  return true;
}

}  // namespace Ortolan
}  // namespace Pelvane
