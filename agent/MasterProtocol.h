#pragma once
// What the plug-in and the master share. The master's machine-wide objects,
// which the master creates and every plug-in reads: the block with the
// master's address and the mutex that guards it (Windows names them in its
// global namespace; POSIX systems have one namespace, and the same base name
// follows a "/"). And the notice a plug-in sends while an agent is missing.

#include <cstdint>

#define ORTOLAN_MASTER_MUTEX_BASE "masterCommInfoForAgentMutex"
#define ORTOLAN_MASTER_BLOCK_BASE "masterCommInfoForAgentFileMapping"

namespace Pelvane {
namespace Ortolan {

inline constexpr char kMasterMutexName[] = "Global\\" ORTOLAN_MASTER_MUTEX_BASE;
inline constexpr char kMasterBlockName[] = "Global\\" ORTOLAN_MASTER_BLOCK_BASE;
inline constexpr char kMasterMutexPosixName[] = "/" ORTOLAN_MASTER_MUTEX_BASE;
inline constexpr char kMasterBlockPosixName[] = "/" ORTOLAN_MASTER_BLOCK_BASE;

// The block: the master's IPv4 address as text in 16 bytes (not always
// NUL-terminated), then its UDP port, little-endian.
inline constexpr uint32_t kMasterBlockSize = 18;
inline constexpr uint32_t kMasterBlockPortOffset = 16;

// The notice, over UDP, little-endian: i32 command, the 4 PID bytes, u32 CID.
inline constexpr int32_t kNoticeCommand = 100;
inline constexpr uint32_t kNoticeSize = 12;

}  // namespace Ortolan
}  // namespace Pelvane
