#pragma once

#include <cstdint>
#include <memory>

#include "iptv/IFrame.h"

namespace Pelvane {
namespace Ortolan {

// One unit of media data of one stream, with its time stamp, a second
// 64-bit value, flags (bit 0: key frame) and its stream number.
//
// The data buffer only ever comes from Allocate(), so a present buffer is
// always owned: Free() and destruction release it.
//
// No lock: filled by one thread before it is published, only read after
// that. Destroyed only through Release().
class MediaFrame final : public iptv::IFrame {
 public:
  MediaFrame();
  MediaFrame(const MediaFrame&) = delete;
  MediaFrame& operator=(const MediaFrame&) = delete;

  // A zero-filled buffer of size bytes that becomes the frame data, with
  // that size; the previous buffer is released. Null, with nothing
  // changed, when memory runs out.
  uint8_t* Allocate(uint32_t size) override;
  // 0 when a buffer was released, -1 when there was none. Keeps the size.
  int32_t Free() override;
  uint8_t* GetData() const override;
  uint32_t GetSize() const override;
  // Sets the size only; allocates nothing.
  void SetSize(uint32_t size) override;
  int64_t GetPts() const override;
  void SetPts(int64_t pts) override;
  int64_t GetAux64() const override;
  void SetAux64(int64_t aux) override;
  uint32_t GetFlags() const override;
  void SetFlags(uint32_t flags) override;
  uint32_t GetStreamNum() const override;
  void SetStreamNum(uint32_t streamNum) override;
  void Release() override;

 private:
  ~MediaFrame() override;

  std::unique_ptr<uint8_t[]> mData;
  uint32_t mSize;
  uint32_t mStreamNum;
  int64_t mPts;
  int64_t mAux64;
  uint32_t mFlags;
};

}  // namespace Ortolan
}  // namespace Pelvane
