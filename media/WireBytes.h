#pragma once
// Little-endian loads and stores for the pipe payloads, and the buffer
// allocation that yields null instead of raising when memory is short.
// Callers check bounds before every load or store.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace Pelvane {
namespace Ortolan {
namespace wire {

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline void StoreU16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline int32_t LoadI32(const uint8_t* p) { return static_cast<int32_t>(LoadU32(p)); }

inline int64_t LoadI64(const uint8_t* p) {
  const uint64_t low = LoadU32(p);
  const uint64_t high = LoadU32(p + 4);
  return static_cast<int64_t>(low | high << 32);
}

inline void StoreU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

inline void StoreI32(uint8_t* p, int32_t value) { StoreU32(p, static_cast<uint32_t>(value)); }

inline void StoreI64(uint8_t* p, int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  StoreU32(p, static_cast<uint32_t>(bits));
  StoreU32(p + 4, static_cast<uint32_t>(bits >> 32));
}

// Uninitialised array of count elements, or null when memory is short.
// A count of 0 still gives a present (empty) array.
template <typename T>
std::unique_ptr<T[]> TryAllocate(size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// As TryAllocate, with every element zero.
template <typename T>
std::unique_ptr<T[]> TryAllocateZeroed(size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]());
}

}  // namespace wire
}  // namespace Ortolan
}  // namespace Pelvane
