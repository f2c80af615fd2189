/*
 * Keeps the header fields shared by the descriptor kinds and moves them to and from the wire.
 * UnSerialize screens out null data and leaves the parsing to the kind's ReadRecord, which can use
 * ReadHeader for the common part.
 */
#include "media/MediaStream.h"

#include "media/StdoutLines.h"
#include "media/WireBytes.h"

namespace Pelvane {
namespace Ortolan {

MediaStream::MediaStream() : mMainType(0), mParam(0), mStreamNum(0) {}

MediaStream::~MediaStream() = default;

uint32_t MediaStream::GetMainType() const { return mMainType; }

void MediaStream::SetMainType(uint32_t mainType) { mMainType = mainType; }

uint32_t MediaStream::GetParam() const { return mParam; }

void MediaStream::SetParam(uint32_t param) { mParam = param; }

uint8_t MediaStream::GetStreamNum() const { return mStreamNum; }

void MediaStream::SetStreamNum(uint8_t streamNum) { mStreamNum = streamNum; }

void MediaStream::UnSerialize(const uint8_t* data, uint32_t length) {
  if (data == nullptr) {
    lines::Write(lines::kNullData);
    return;
  }
  if (!ReadRecord(data, length)) {
    lines::Write(lines::kUnSerializeError);
  }
}

void MediaStream::Release() { delete this; }

void MediaStream::WriteHeader(uint8_t* record, uint32_t recordLength) const {
  wire::StoreU32(record, recordLength);
  // 13 counts this field, main type and param at 4 bytes each plus the stream number byte, but not
  // the record length before it; hence kHeaderEnd is 4 + 13 = 17.
  wire::StoreU32(record + 4, kHeaderLength);
  wire::StoreU32(record + 8, mMainType);
  wire::StoreU32(record + 12, mParam);
  record[16] = mStreamNum;
}

void MediaStream::ReadHeader(const uint8_t* record) {
  // Fixed offsets are used; the header length stored at offset 4 is not consulted.
  mMainType = wire::LoadU32(record + 8);
  mParam = wire::LoadU32(record + 12);
  mStreamNum = record[16];
}

}  // namespace Ortolan
}  // namespace Pelvane
