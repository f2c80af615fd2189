#pragma once

#include <cstdint>
#include <string>

#include "platform/Export.h"

namespace Pelvane {
namespace Ortolan {

// The 8-byte identifier of a live program: 4 PID bytes, then the CID
// little-endian. Key of the channel map, ordered byte by byte.
//
// Immutable after construction except through assignment; the derived
// fields always agree with mId.
class ORTOLAN_API ProgramId {
 public:
  ProgramId();
  explicit ProgramId(const uint8_t* id);
  ProgramId(const std::string& pid, uint32_t cid);
  ProgramId(const ProgramId& other);
  ProgramId& operator=(const ProgramId& other);
  ~ProgramId();

  uint32_t GetCID() const;
  // Always 4 bytes, zero bytes included.
  const std::string& GetPID() const;
  // The PID followed by the CID in decimal, e.g. "abcd1234"; a PID shorter
  // than 4 characters keeps its zero padding.
  const std::string& ToString() const;
  // The form records print: the PID without its zero padding, then the CID,
  // e.g. "hd1080", which a C string would otherwise cut at the padding.
  std::string ToRecordString() const;
  const uint8_t* GetId() const;
  // Writes exactly 8 bytes.
  void GetId(uint8_t* out) const;

  bool operator==(const ProgramId& other) const;
  // Unsigned byte-wise order, first byte first: not the numeric CID order.
  bool operator<(const ProgramId& other) const;

  static constexpr uint32_t kIdSize = 8;

 private:
  void InitInternal();

  uint8_t mId[kIdSize];
  uint32_t mCid;
  std::string mPid;
  std::string mIdString;
};

}  // namespace Ortolan
}  // namespace Pelvane
