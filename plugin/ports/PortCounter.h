#pragma once
// The shared counter of the UDP port range: three values every process that
// allocates ports reads and writes under the range's machine-wide lock,
// wherever the system keeps them (see PortRange.h).

#include <cstdint>

namespace Pelvane {
namespace Ortolan {

inline constexpr uint16_t kInitialFirstPort = 10000;
inline constexpr uint16_t kInitialEndPort = 20000;
inline constexpr uint16_t kInitialNextPort = 10000;

// Brings values found in shared memory back into the range before use: a
// first port outside 10000-19999 becomes 10000, an end port not above the
// first or above 20000 becomes 20000, and a next port outside [first, end)
// becomes the first.
void ClampPortValues(uint16_t* firstPort, uint16_t* endPort, uint16_t* nextPort);

// One step of the shared counter, with the values' lock held: clamps the
// three values, moves the next port on by one (back to the first port when
// it reaches the end) and returns the candidate it was at.
uint16_t TakePortCandidate(uint16_t* firstPort, uint16_t* endPort, uint16_t* nextPort);

}  // namespace Ortolan
}  // namespace Pelvane
