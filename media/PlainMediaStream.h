#pragma once

#include <cstdint>

#include "media/MediaStream.h"

namespace Pelvane {
namespace Ortolan {

// Descriptor of main type 2 or 3: the stream header and nothing else, so its
// record is always kRecordLength bytes. Has no format block.
//
// No lock (see MediaStream). Destroyed only through Release().
class PlainMediaStream final : public MediaStream {
 public:
  PlainMediaStream();

  // Always null.
  void* GetFormat() const override;
  // Ignored.
  void SetFormat(const void* format) override;
  void Serialize(uint8_t* buffer, uint32_t& length) override;
  bool ReadRecord(const uint8_t* record, uint32_t length) override;
  bool AssignFormat(const void* format) override;

  static constexpr uint32_t kRecordLength = kHeaderEnd;

 private:
  ~PlainMediaStream() override;
};

}  // namespace Ortolan
}  // namespace Pelvane
