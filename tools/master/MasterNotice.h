#pragma once
// The plug-in's notice that the agent of a program is missing, as the
// master reads it (agent/MasterProtocol.h has its layout).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/MasterProtocol.h"
#include "media/WireBytes.h"

namespace tools {

using Pelvane::Ortolan::kNoticeCommand;
using Pelvane::Ortolan::kNoticeSize;

struct MasterNotice {
  uint8_t pid[4];
  uint32_t cid;
};

// False for anything but a notice.
inline bool decodeNotice(const uint8_t* data, size_t size, MasterNotice* notice) {
  if (size != kNoticeSize) return false;
  if (Pelvane::Ortolan::wire::LoadI32(data) != kNoticeCommand) return false;
  std::memcpy(notice->pid, data + 4, 4);
  notice->cid = Pelvane::Ortolan::wire::LoadU32(data + 8);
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
