#include "receiver/ProgramId.h"

#include <cstring>
#include <sstream>

#include "media/WireBytes.h"

namespace Pelvane {
namespace Ortolan {

ProgramId::ProgramId() : mId{}, mCid(0) {}

ProgramId::ProgramId(const uint8_t* id) : mCid(0) {
  std::memcpy(mId, id, kIdSize);
  InitInternal();
}

ProgramId::ProgramId(const std::string& pid, uint32_t cid) : mId{}, mCid(0) {
  // Bytes past a short PID's end are zero, never whatever follows in memory.
  std::memcpy(mId, pid.data(), pid.size() < 4 ? pid.size() : 4);
  wire::StoreU32(mId + 4, cid);
  InitInternal();
}

ProgramId::ProgramId(const ProgramId& other) = default;
ProgramId& ProgramId::operator=(const ProgramId& other) = default;
ProgramId::~ProgramId() = default;

uint32_t ProgramId::GetCID() const { return mCid; }
const std::string& ProgramId::GetPID() const { return mPid; }
const std::string& ProgramId::ToString() const { return mIdString; }

std::string ProgramId::ToRecordString() const {
  const size_t padded = mPid.find('\0');
  return mPid.substr(0, padded) + mIdString.substr(mPid.size());
}
const uint8_t* ProgramId::GetId() const { return mId; }
void ProgramId::GetId(uint8_t* out) const { std::memcpy(out, mId, kIdSize); }

bool ProgramId::operator==(const ProgramId& other) const {
  return std::memcmp(mId, other.mId, kIdSize) == 0;
}

bool ProgramId::operator<(const ProgramId& other) const {
  // memcmp compares as unsigned char, which is the order we need.
  return std::memcmp(mId, other.mId, kIdSize) < 0;
}

void ProgramId::InitInternal() {
  mCid = wire::LoadU32(mId + 4);
  mPid.assign(reinterpret_cast<const char*>(mId), 4);
  // A stream takes the process's global locale, which the printable form follows.
  std::ostringstream out;
  out << mCid;
  mIdString = mPid + out.str();
}

}  // namespace Ortolan
}  // namespace Pelvane
