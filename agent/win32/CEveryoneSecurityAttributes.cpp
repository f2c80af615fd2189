/*
 * Builds a SECURITY_ATTRIBUTES whose descriptor grants GENERIC_ALL to the world SID. The
 * constructor places both records in the object's own storage, then obtains the SID and an access
 * list. A failing step returns early with mBuilt still false, and get() then gives null.
 */
#include "agent/CEveryoneSecurityAttributes.h"

#include <windows.h>

#include <new>

namespace Pelvane {
namespace Ortolan {
namespace {

struct Records {
  SECURITY_ATTRIBUTES attributes;
  SECURITY_DESCRIPTOR descriptor;
};

// The list's header and the allowed entry before its SID.
constexpr DWORD kAclOverhead = 16;

// Frees the SID whatever happens after its allocation.
class WorldSid {
 public:
  WorldSid() : mSid(nullptr) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    if (!::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &mSid)) mSid = nullptr;
  }
  ~WorldSid() {
    if (mSid != nullptr) ::FreeSid(mSid);
  }
  WorldSid(const WorldSid&) = delete;
  WorldSid& operator=(const WorldSid&) = delete;

  PSID get() const { return mSid; }

 private:
  PSID mSid;
};

Records* recordsIn(unsigned char* storage) { return std::launder(reinterpret_cast<Records*>(storage)); }

}  // namespace

CEveryoneSecurityAttributes::CEveryoneSecurityAttributes() : mOwned(nullptr), mBuilt(false), mRecords{} {
  static_assert(sizeof(Records) <= kRecordsSize, "room for the records");
  static_assert(alignof(Records) <= alignof(void*), "alignment of the records");
  Records* records = new (mRecords) Records{};
  records->attributes.nLength = sizeof(SECURITY_ATTRIBUTES);
  // Points into this same object, so the records are valid only at the address where they were
  // built.
  records->attributes.lpSecurityDescriptor = &records->descriptor;
  records->attributes.bInheritHandle = FALSE;
  if (!::InitializeSecurityDescriptor(&records->descriptor, SECURITY_DESCRIPTOR_REVISION)) return;

  const WorldSid sid;
  if (sid.get() == nullptr) return;
  // Room for exactly one entry: the world SID has one sub-authority and takes 12 bytes, which
  // makes 16 + 12 = 28.
  const DWORD aclSize = kAclOverhead + ::GetLengthSid(sid.get());
  auto* acl = static_cast<PACL>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, aclSize));
  if (acl == nullptr) return;
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid.get()) ||
      !::SetSecurityDescriptorDacl(&records->descriptor, TRUE, acl, FALSE)) {
    ::HeapFree(::GetProcessHeap(), 0, acl);
    return;
  }
  // The descriptor refers to the list without copying it, so the list must live as long as this
  // object. The SID was copied into the entry and may go when the constructor ends.
  mOwned = acl;
  mBuilt = true;
}

CEveryoneSecurityAttributes::~CEveryoneSecurityAttributes() {
  if (mOwned != nullptr) ::HeapFree(::GetProcessHeap(), 0, mOwned);
}

void* CEveryoneSecurityAttributes::get() const {
  if (!mBuilt) return nullptr;
  return &recordsIn(const_cast<unsigned char*>(mRecords))->attributes;
}

}  // namespace Ortolan
}  // namespace Pelvane
