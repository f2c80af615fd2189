#pragma once
// The plug-in's notice that the agent of a program is missing: 12 bytes,
// little-endian: i32 command 100, the 4 PID bytes, u32 CID.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tools {

constexpr int32_t kNoticeCommand = 100;
constexpr size_t kNoticeSize = 12;

struct MasterNotice {
  uint8_t pid[4];
  uint32_t cid;
};

// False for anything but a notice.
inline bool decodeNotice(const uint8_t* data, size_t size, MasterNotice* notice) {
  if (size != kNoticeSize) return false;
  const uint32_t command = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                           static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  if (static_cast<int32_t>(command) != kNoticeCommand) return false;
  std::memcpy(notice->pid, data + 4, 4);
  notice->cid = static_cast<uint32_t>(data[8]) | static_cast<uint32_t>(data[9]) << 8 |
                static_cast<uint32_t>(data[10]) << 16 | static_cast<uint32_t>(data[11]) << 24;
  return true;
}

// The PID as text: up to its first NUL, bytes outside printable ASCII as
// \xNN, so a line always stays one line.
inline std::string printablePid(const uint8_t pid[4]) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 4 && pid[i] != 0; ++i) {
    if (pid[i] > 0x20 && pid[i] < 0x7F && pid[i] != '\\') {
      text += static_cast<char>(pid[i]);
    } else {
      text += "\\x";
      text += kHex[pid[i] >> 4];
      text += kHex[pid[i] & 0xF];
    }
  }
  return text;
}

}  // namespace tools
