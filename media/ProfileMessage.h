#pragma once
// Reading a type-4 pipe message into a profile, and writing one from a
// profile. The message starts with the 8-byte envelope (length, type); the
// serialised profile follows it.

#include <cstdint>

#include "iptv/IProgram.h"

namespace Pelvane {
namespace Ortolan {

// Offset of the serialised profile in a type-4 message.
inline constexpr uint32_t kProfilePayloadOffset = 8;

// Hands the payload (length - 8 bytes from offset 8) to profile's
// UnSerialize. False only when profile is null; UnSerialize reports no
// outcome, so true says nothing about what it found. A message shorter than
// its envelope gives an empty payload, and a null message a null one.
bool ReadProfileMessage(const uint8_t* message, uint32_t length, iptv::IProgram* profile);

// Length of the type-4 message carrying profile's Serialize output; 0 when
// it would not fit the envelope's signed length. Serialize is not const, so
// neither is the profile here.
uint32_t ProfileMessageSize(iptv::IProgram& profile);

// Writes the envelope and the serialised profile at out. False, with nothing
// written, when capacity is below ProfileMessageSize(profile) or that is 0.
bool WriteProfileMessage(iptv::IProgram& profile, uint8_t* out, uint32_t capacity);

}  // namespace Ortolan
}  // namespace Pelvane
