#pragma once
// A program URL read the way the plug-in reads it in play(): lower-cased,
// split at dashes (runs of dashes count as one, leading ones are skipped),
// the first piece the PID, the second the CID as an unsigned 32-bit decimal
// with at most a plus sign before it; anything after is ignored. The host
// is stricter on one point: a PID longer than 4 characters, which the
// plug-in would cut, is refused.

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

struct ProgramName {
  std::string pid;  // lower-cased, 1 to 4 characters
  uint32_t cid = 0;
};

// The program, or nothing with the reason in *why.
inline std::optional<ProgramName> readProgramName(const std::string& url, std::string* why) {
  std::vector<std::string> pieces;
  std::string piece;
  for (const char c : url) {
    if (c == '-') {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  if (pieces.size() < 2) {
    *why = "not PID-CID: " + url;
    return std::nullopt;
  }
  ProgramName name;
  name.pid = pieces[0];
  if (name.pid.size() > 4) {
    *why = "PID of " + std::to_string(name.pid.size()) + " characters, at most 4 (the plug-in would play " +
           name.pid.substr(0, 4) + "): " + url;
    return std::nullopt;
  }
  const std::string& cid = pieces[1];
  const size_t first = cid[0] == '+' ? 1 : 0;
  uint64_t value = 0;
  bool digits = cid.size() > first;
  for (size_t i = first; i < cid.size() && digits; ++i) {
    digits = std::isdigit(static_cast<unsigned char>(cid[i])) != 0;
    value = value * 10 + static_cast<uint64_t>(cid[i] - '0');
    if (value > UINT32_MAX) digits = false;
  }
  if (!digits) {
    *why = "CID " + cid + " is not a decimal 0 to 4294967295: " + url;
    return std::nullopt;
  }
  name.cid = static_cast<uint32_t>(value);
  return name;
}

}  // namespace tools
