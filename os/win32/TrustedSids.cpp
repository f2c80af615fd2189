/*
 * Decides whether an account's SID is accepted by comparing it with two lists, each built once per
 * process: a built-in one and one parsed from an environment variable. SIDs are copied out of the
 * system's buffers into SidBytes, so they outlive the tokens, descriptors and LocalAlloc memory
 * they came from. A look-up that fails leaves an empty entry or none, and an empty entry matches
 * nothing.
 */
#include "os/win32/TrustedSids.h"

#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <memory>

#include "os/win32/UniqueHandle.h"

namespace os {
namespace win32 {
namespace {

constexpr const char* kTrustedSidsVariable = "ORTOLAN_TRUSTED_SIDS";

struct LocalFreeDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// The SID must be valid, as its length is worked out from its own header; the callers check that
// first.
SidBytes copySid(PSID sid) {
  const DWORD length = ::GetLengthSid(sid);
  const auto* bytes = static_cast<const uint8_t*>(sid);
  return SidBytes(bytes, bytes + length);
}

bool sidFromText(const std::string& text, SidBytes* sid) {
  PSID converted = nullptr;
  if (!::ConvertStringSidToSidA(text.c_str(), &converted)) return false;
  const std::unique_ptr<void, LocalFreeDeleter> owned(converted);
  if (!::IsValidSid(converted)) return false;
  *sid = copySid(converted);
  return true;
}

// The Win32 calls take a non-const PSID but only read it, hence the cast.
PSID asSid(const SidBytes& sid) { return const_cast<uint8_t*>(sid.data()); }

// The default owner of what this process creates: its user, or a group of
// its own that may own objects (Administrators for an elevated token).
bool processOwnerSid(HANDLE process, SidBytes* sid) {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return false;
  const UniqueHandle token(rawToken);
  // The first call only fetches the size: it fails for want of a buffer, so its result is ignored
  // and length is checked instead.
  DWORD length = 0;
  ::GetTokenInformation(token.get(), TokenOwner, nullptr, 0, &length);
  if (length < sizeof(TOKEN_OWNER)) return false;
  // Rounds up to whole pointers: with 8-byte pointers, 44 bytes give (44 + 7) / 8 = 6 elements, or
  // 48 bytes.
  std::unique_ptr<void* []> buffer(new void*[(length + sizeof(void*) - 1) / sizeof(void*)]);
  if (!::GetTokenInformation(token.get(), TokenOwner, buffer.get(), length, &length)) return false;
  const auto* owner = reinterpret_cast<const TOKEN_OWNER*>(buffer.get());
  if (owner->Owner == nullptr || !::IsValidSid(owner->Owner)) return false;
  *sid = copySid(owner->Owner);
  return true;
}

// This process's user and default owner, LocalSystem and Administrators;
// empty entries when the system refuses.
const std::vector<SidBytes>& builtInSids() {
  static const std::vector<SidBytes> sids = [] {
    std::vector<SidBytes> found(4);
    processUserSid(::GetCurrentProcess(), &found[0]);
    processOwnerSid(::GetCurrentProcess(), &found[1]);
    sidFromText("S-1-5-18", &found[2]);
    sidFromText("S-1-5-32-544", &found[3]);
    return found;
  }();
  return sids;
}

const std::vector<SidBytes>& listedSids() {
  // Read once: changing the variable after the first call has no effect in this process.
  static const std::vector<SidBytes> sids = [] {
    const char* text = std::getenv(kTrustedSidsVariable);
    return text != nullptr ? parseSidList(text) : std::vector<SidBytes>();
  }();
  return sids;
}

bool containsSid(const std::vector<SidBytes>& sids, PSID sid) {
  for (const SidBytes& candidate : sids) {
    // EqualSid needs two valid SIDs, and an empty entry holds none.
    if (!candidate.empty() && ::EqualSid(asSid(candidate), sid)) return true;
  }
  return false;
}

}  // namespace

// Splits at commas, trims spaces and tabs and skips what does not convert: "S-1-5-18, ,x" gives
// one SID.
std::vector<SidBytes> parseSidList(const std::string& text) {
  std::vector<SidBytes> sids;
  size_t begin = 0;
  for (;;) {
    size_t end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    size_t first = begin;
    size_t last = end;
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    SidBytes sid;
    if (first < last && sidFromText(text.substr(first, last - first), &sid)) sids.push_back(std::move(sid));
    // Tested after the entry is handled, so the last one, which no comma ends, is kept too. After
    // a trailing comma, begin equals the text's size, and one more pass finds an empty entry and
    // ends.
    if (end == text.size()) break;
    begin = end + 1;
  }
  return sids;
}

bool processUserSid(HANDLE process, SidBytes* sid) {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return false;
  const UniqueHandle token(rawToken);
  DWORD length = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &length);
  if (length < sizeof(TOKEN_USER)) return false;
  // TOKEN_USER holds pointers: keep the buffer aligned for them.
  std::unique_ptr<void* []> buffer(new void*[(length + sizeof(void*) - 1) / sizeof(void*)]);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.get(), length, &length)) return false;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.get());
  if (!::IsValidSid(user->User.Sid)) return false;
  *sid = copySid(user->User.Sid);
  return true;
}

DWORD objectOwnerSid(HANDLE object, SidBytes* sid) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = ::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                       nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return code;
  // The owner points into the descriptor, so it has to be copied before this frees the descriptor.
  const std::unique_ptr<void, LocalFreeDeleter> owned(descriptor);
  // The call can succeed with a null owner; this code makes ownerTrusted() ask for the server
  // process's user instead.
  if (owner == nullptr || !::IsValidSid(owner)) return ERROR_INVALID_OWNER;
  *sid = copySid(owner);
  return ERROR_SUCCESS;
}

std::string sidText(const SidBytes& sid) {
  char* text = nullptr;
  if (sid.empty() || !::ConvertSidToStringSidA(asSid(sid), &text)) return "?";
  const std::unique_ptr<void, LocalFreeDeleter> owned(text);
  return text;
}

bool isTrustedSid(PSID sid, const std::vector<SidBytes>& listed) {
  if (sid == nullptr || !::IsValidSid(sid)) return false;
  return containsSid(builtInSids(), sid) || containsSid(listed, sid);
}

bool isTrustedSid(PSID sid) { return isTrustedSid(sid, listedSids()); }

}  // namespace win32
}  // namespace os
