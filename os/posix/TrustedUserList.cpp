/*
 * Turns comma-separated text into uids, dropping entries that do not parse without giving up the
 * rest.
 */
#include "os/posix/TrustedUsers.h"

#include <limits>

namespace os {
namespace {

// (uid_t)-1 stands for "no user" in the system's calls.
constexpr uint64_t kNoUser = std::numeric_limits<uint32_t>::max();

bool parseUid(const std::string& text, size_t begin, size_t end, uint32_t* uid) {
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  if (begin == end) return false;
  uint64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so `value` is below 2^32 before the next multiplication and the
    // 64-bit arithmetic cannot overflow, however long the entry.
    if (value >= kNoUser) return false;
  }
  *uid = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

std::vector<uint32_t> parseUidList(const std::string& text) {
  std::vector<uint32_t> uids;
  size_t begin = 0;
  for (;;) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    uint32_t uid = 0;
    if (parseUid(text, begin, end, &uid)) uids.push_back(uid);
    // A trailing comma gets one more round: "7," yields 7, then an empty entry that is dropped.
    if (end == text.size()) break;
    begin = end + 1;
  }
  return uids;
}

}  // namespace os
