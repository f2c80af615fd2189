#pragma once
// The data of a synthetic frame, as the test agent writes it and the test
// host checks it. Little-endian, no padding:
//
//   0   u32  magic "ORTL"
//   4   u32  epoch: changes whenever the agent starts a new flow
//   8   u64  sequence number within its stream and epoch, from 0
//   16  u32  stream number
//   20  u32  total size of the data
//   24  ...  pattern: byte i is (sequence * 31 + i) & 0xFF
//   n-4 u32  checksum of bytes [0, n-4): FNV-1a over 64-bit little-endian
//            words (a short tail byte by byte), folded to 32 bits

#include <cstdint>
#include <cstring>

namespace tools {

constexpr uint32_t kSyntheticMagic = 0x4C54524Fu;  // "ORTL"
constexpr uint32_t kSyntheticMinSize = 28;

// Word by word: a byte-wise hash would cap the agent's output well below
// what a socket carries.
inline uint32_t fnv1a(const uint8_t* data, uint32_t size) {
  uint64_t hash = 14695981039346656037ull;
  uint32_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);  // little-endian hosts only, as everything here
    hash ^= word;
    hash *= 1099511628211ull;
  }
  for (; i < size; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ull;
  }
  return static_cast<uint32_t>(hash ^ (hash >> 32));
}

inline void putU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t getU64(const uint8_t* p) {
  return static_cast<uint64_t>(getU32(p)) | static_cast<uint64_t>(getU32(p + 4)) << 32;
}

struct SyntheticFrame {
  uint32_t epoch = 0;
  uint64_t sequence = 0;
  uint32_t streamNum = 0;
};

// Fills size bytes (at least kSyntheticMinSize); false when too small.
inline bool writeSyntheticFrame(uint8_t* data, uint32_t size, const SyntheticFrame& frame) {
  if (size < kSyntheticMinSize) return false;
  putU32(data, kSyntheticMagic);
  putU32(data + 4, frame.epoch);
  putU64(data + 8, frame.sequence);
  putU32(data + 16, frame.streamNum);
  putU32(data + 20, size);
  for (uint32_t i = 24; i < size - 4; ++i) {
    data[i] = static_cast<uint8_t>((frame.sequence * 31u + i) & 0xFFu);
  }
  putU32(data + size - 4, fnv1a(data, size - 4));
  return true;
}

// True when the data is a well-formed synthetic frame with its checksum.
inline bool readSyntheticFrame(const uint8_t* data, uint32_t size, SyntheticFrame& frame) {
  if (data == nullptr || size < kSyntheticMinSize) return false;
  if (getU32(data) != kSyntheticMagic || getU32(data + 20) != size) return false;
  if (getU32(data + size - 4) != fnv1a(data, size - 4)) return false;
  frame.epoch = getU32(data + 4);
  frame.sequence = getU64(data + 8);
  frame.streamNum = getU32(data + 16);
  for (uint32_t i = 24; i < size - 4; ++i) {
    if (data[i] != static_cast<uint8_t>((frame.sequence * 31u + i) & 0xFFu)) return false;
  }
  return true;
}

}  // namespace tools
