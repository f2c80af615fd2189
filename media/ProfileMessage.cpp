/*
 * Wraps a serialised profile in the pipe envelope and unwraps it again. The profile does its own
 * parsing and writing; this code places the payload behind the 8 envelope bytes and bounds its
 * length.
 */
#include "media/ProfileMessage.h"

#include "media/WireBytes.h"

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
  // Clamped so the subtraction below cannot wrap: a 5-byte message gives offset 5 and payload
  // length 0.
  const uint32_t payloadAt = length < kProfilePayloadOffset ? length : kProfilePayloadOffset;
  profile->UnSerialize(message + payloadAt, length - payloadAt);
  return true;
}

uint32_t ProfileMessageSize(iptv::IProgram& profile) {
  uint32_t payload = 0;
  profile.Serialize(nullptr, payload);
  // Compared by subtraction, since adding 8 to a payload near the uint32_t limit would wrap to a
  // small length.
  if (payload > static_cast<uint32_t>(INT32_MAX) - kProfilePayloadOffset) {
    return 0;
  }
  return kProfilePayloadOffset + payload;
}

bool WriteProfileMessage(iptv::IProgram& profile, uint8_t* out, uint32_t capacity) {
  const uint32_t length = ProfileMessageSize(profile);
  if (out == nullptr || length == 0 || capacity < length) {
    return false;
  }
  constexpr uint32_t kProfileMessageType = 4;
  wire::StoreU32(out, length);
  wire::StoreU32(out + 4, kProfileMessageType);
  uint32_t written = 0;
  // Serialize does not check the buffer size; the capacity test above is what covers it.
  profile.Serialize(out + kProfilePayloadOffset, written);
  return true;
}

}  // namespace Ortolan
}  // namespace Pelvane
