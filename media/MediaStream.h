#pragma once

#include <cstdint>

#include "iptv/IMediaStream.h"

namespace Pelvane {
namespace Ortolan {

// Base of the media-stream descriptor kinds: holds the stream header (main
// type, param, stream number) and reads and writes its 13 wire bytes.
//
// Record layout, offsets from the record start: 0 record length R (counting
// itself), 4 header length H (written as 13), 8 main type, 12 param,
// 16 stream number; a kind's own fields follow from offset 17.
//
// No lock: a descriptor is filled by one thread before its profile is
// published and only read afterwards. Destroyed only through Release().
class MediaStream : public iptv::IMediaStream {
 public:
  MediaStream(const MediaStream&) = delete;
  MediaStream& operator=(const MediaStream&) = delete;

  uint32_t GetMainType() const override;
  void SetMainType(uint32_t mainType) override;
  uint32_t GetParam() const override;
  void SetParam(uint32_t param) override;
  uint8_t GetStreamNum() const override;
  void SetStreamNum(uint8_t streamNum) override;
  // Reads one record of length bytes; a record cut short changes nothing and
  // is reported on standard output.
  void UnSerialize(const uint8_t* data, uint32_t length) final;
  void Release() final;

  // Fills the descriptor from one record of length bytes, reading nothing
  // outside it. False, with nothing changed, when the record is too short
  // for what it declares or memory runs out.
  virtual bool ReadRecord(const uint8_t* record, uint32_t length) = 0;
  // SetFormat that tells a memory shortage (false, nothing changed) from
  // success. A kind without a format block ignores the argument.
  virtual bool AssignFormat(const void* format) = 0;

  static constexpr uint32_t kHeaderLength = 13;
  // Offset of the first byte after the stream header.
  static constexpr uint32_t kHeaderEnd = 4 + kHeaderLength;

 protected:
  MediaStream();
  ~MediaStream() override;

  // Writes R and the stream header at record offsets 0 to 16.
  void WriteHeader(uint8_t* record, uint32_t recordLength) const;
  // Reads the header from a record known to hold at least kHeaderEnd bytes.
  void ReadHeader(const uint8_t* record);

 private:
  uint32_t mMainType;
  uint32_t mParam;
  uint8_t mStreamNum;
};

}  // namespace Ortolan
}  // namespace Pelvane
