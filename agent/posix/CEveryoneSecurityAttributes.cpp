/*
 * Keeps the mode 0666, read and write for everyone, as a uint32_t built inside the object's own
 * storage, and get() returns its address. Nothing is allocated, so mOwned stays null.
 */
#include "agent/CEveryoneSecurityAttributes.h"

#include <cstdint>
#include <new>

namespace Pelvane {
namespace Ortolan {

namespace {
constexpr uint32_t kEveryoneMode = 0666;
}  // namespace

CEveryoneSecurityAttributes::CEveryoneSecurityAttributes() : mOwned(nullptr), mBuilt(true), mRecords{} {
  static_assert(sizeof(uint32_t) <= kRecordsSize, "room for the record");
  new (mRecords) uint32_t(kEveryoneMode);
}

CEveryoneSecurityAttributes::~CEveryoneSecurityAttributes() = default;

void* CEveryoneSecurityAttributes::get() const {
  return mBuilt ? std::launder(reinterpret_cast<uint32_t*>(const_cast<unsigned char*>(mRecords))) : nullptr;
}

}  // namespace Ortolan
}  // namespace Pelvane
