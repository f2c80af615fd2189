#include "master/MasterBlock.h"

#include "agent/MasterProtocol.h"

#include <windows.h>

#include <cstring>

namespace tools {
namespace {

constexpr const char* kBlockName = Pelvane::Ortolan::kMasterBlockName;
constexpr const char* kMutexName = Pelvane::Ortolan::kMasterMutexName;

// The plug-in holds the mutex only for a short read; longer means trouble.
constexpr DWORD kLockWaitMs = 5000;

std::string describe(const std::string& what, DWORD code) {
  char text[256] = {};
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' || text[length - 1] == ' ')) --length;
  return what + ": " + std::string(text, length) + (length > 0 ? " " : "") + "(error " + std::to_string(code) + ")";
}

// Security attributes whose DACL gives the world SID (S-1-1-0) `rights`,
// so that plug-ins of every account may open the block and the mutex.
// get() is null when they could not be built.
class EveryoneAccess {
 public:
  explicit EveryoneAccess(DWORD rights) {
    if (!::InitializeSecurityDescriptor(&mDescriptor, SECURITY_DESCRIPTOR_REVISION)) return;
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) return;
    const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(everyone);
    mAcl = static_cast<PACL>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size));
    const bool built = mAcl != nullptr && ::InitializeAcl(mAcl, size, ACL_REVISION) &&
                       ::AddAccessAllowedAce(mAcl, ACL_REVISION, rights, everyone) &&
                       ::SetSecurityDescriptorDacl(&mDescriptor, TRUE, mAcl, FALSE);
    ::FreeSid(everyone);
    if (!built) return;
    mAttributes.nLength = sizeof mAttributes;
    mAttributes.lpSecurityDescriptor = &mDescriptor;
    mAttributes.bInheritHandle = FALSE;
    mReady = true;
  }
  ~EveryoneAccess() {
    if (mAcl != nullptr) ::HeapFree(::GetProcessHeap(), 0, mAcl);
  }
  EveryoneAccess(const EveryoneAccess&) = delete;
  EveryoneAccess& operator=(const EveryoneAccess&) = delete;

  SECURITY_ATTRIBUTES* get() { return mReady ? &mAttributes : nullptr; }

 private:
  SECURITY_DESCRIPTOR mDescriptor{};
  PACL mAcl = nullptr;  // from the process heap
  SECURITY_ATTRIBUTES mAttributes{};
  bool mReady = false;
};

class MutexHold {
 public:
  explicit MutexHold(HANDLE mutex) : mMutex(mutex) {
    const DWORD woke = ::WaitForSingleObject(mutex, kLockWaitMs);
    // Abandoned: a plug-in died in its read; the block is still whole.
    mHeld = woke == WAIT_OBJECT_0 || woke == WAIT_ABANDONED;
  }
  ~MutexHold() {
    if (mHeld) ::ReleaseMutex(mMutex);
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  bool held() const { return mHeld; }

 private:
  HANDLE mMutex;
  bool mHeld;
};

bool writeBlock(HANDLE mapping, const uint8_t (&bytes)[MasterBlock::kSize]) {
  void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, MasterBlock::kSize);
  if (view == nullptr) return false;
  std::memcpy(view, bytes, sizeof bytes);
  ::UnmapViewOfFile(view);
  return true;
}

}  // namespace

struct MasterBlock::State {
  void* mutex = nullptr;    // HANDLE; null until publish(); then owned
  void* mapping = nullptr;  // HANDLE of the block; null when none
};

MasterBlock::MasterBlock() : mState(std::make_unique<State>()) {}

MasterBlock::~MasterBlock() { withdraw(); }

const char* MasterBlock::blockName() { return kBlockName; }

const char* MasterBlock::mutexName() { return kMutexName; }

MasterBlock::Result MasterBlock::publish(const std::string& ip, uint16_t port, std::string* error) {
  if (mState->mapping != nullptr) {
    *error = "the block is published already";
    return Result::kFailed;
  }
  // The plug-ins lock the mutex, but only read the block: nobody but this
  // master may write the address they send their notices to. The handle
  // that creates the block has every right whatever its DACL says.
  EveryoneAccess everyone(GENERIC_ALL);
  EveryoneAccess readers(GENERIC_READ);
  if (everyone.get() == nullptr || readers.get() == nullptr) {
    *error = describe("cannot build the security attributes for every account", ::GetLastError());
    return Result::kFailed;
  }
  HANDLE mutex = ::CreateMutexA(everyone.get(), FALSE, kMutexName);
  if (mutex == nullptr) {
    *error = describe(std::string("cannot create the mutex ") + kMutexName, ::GetLastError());
    return Result::kFailed;
  }
  HANDLE mapping = nullptr;
  {
    MutexHold hold(mutex);
    if (!hold.held()) {
      *error = std::string("cannot lock the mutex ") + kMutexName;
      ::CloseHandle(mutex);
      return Result::kFailed;
    }
    // Under the mutex no plug-in holds the block, so one that exists now
    // belongs to a master that runs.
    mapping = ::CreateFileMappingA(INVALID_HANDLE_VALUE, readers.get(), PAGE_READWRITE, 0, kSize, kBlockName);
    const DWORD code = ::GetLastError();
    if (mapping != nullptr && code == ERROR_ALREADY_EXISTS) {
      ::CloseHandle(mapping);
      *error = std::string("another master runs (it holds ") + kBlockName + ")";
      ::CloseHandle(mutex);
      return Result::kBusy;
    }
    if (mapping == nullptr) {
      // Outside session 0 a global mapping needs SeCreateGlobalPrivilege.
      *error = describe(std::string("cannot create the block ") + kBlockName +
                            (code == ERROR_ACCESS_DENIED ? " (needs SeCreateGlobalPrivilege: run as a service or an "
                                                           "administrator)"
                                                         : ""),
                        code);
      ::CloseHandle(mutex);
      return Result::kFailed;
    }
    uint8_t bytes[kSize];
    encode(ip, port, bytes);
    if (!writeBlock(mapping, bytes)) {
      *error = describe("cannot write the block", ::GetLastError());
      ::CloseHandle(mapping);
      ::CloseHandle(mutex);
      return Result::kFailed;
    }
  }
  mState->mutex = mutex;
  mState->mapping = mapping;
  return Result::kCreated;
}

void MasterBlock::withdraw() {
  if (mState->mapping != nullptr) {
    // Cleared and closed even when the lock times out: a master that goes
    // must not leave an address nobody answers at, and a reader that holds
    // the block open still keeps it alive a little longer.
    MutexHold hold(static_cast<HANDLE>(mState->mutex));
    const uint8_t cleared[kSize] = {};
    writeBlock(static_cast<HANDLE>(mState->mapping), cleared);
    ::CloseHandle(static_cast<HANDLE>(mState->mapping));
    mState->mapping = nullptr;
  }
  if (mState->mutex != nullptr) {
    ::CloseHandle(static_cast<HANDLE>(mState->mutex));
    mState->mutex = nullptr;
  }
}

}  // namespace tools
