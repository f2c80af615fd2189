/*
 * Holds one frame's data buffer and its descriptive values. The buffer and the recorded size are
 * separate state: allocation sets both, while the size can also be set alone and outlives the
 * buffer.
 */
#include "media/MediaFrame.h"

#include "media/WireBytes.h"

namespace Pelvane {
namespace Ortolan {

MediaFrame::MediaFrame() : mSize(0), mStreamNum(0), mPts(0), mAux64(0), mFlags(0) {}

MediaFrame::~MediaFrame() = default;

uint8_t* MediaFrame::Allocate(uint32_t size) {
  std::unique_ptr<uint8_t[]> buffer = wire::TryAllocateZeroed<uint8_t>(size);
  if (!buffer) {
    return nullptr;
  }
  // Replaced only after the new buffer exists, so a failed allocation keeps the old data and size.
  mData = std::move(buffer);
  mSize = size;
  return mData.get();
}

int32_t MediaFrame::Free() {
  if (!mData) {
    return -1;
  }
  // mSize stays, so a frame can report a size with null data; WriteFrameMessage refuses such a
  // frame unless the size is 0.
  mData.reset();
  return 0;
}

uint8_t* MediaFrame::GetData() const { return mData.get(); }
uint32_t MediaFrame::GetSize() const { return mSize; }
void MediaFrame::SetSize(uint32_t size) { mSize = size; }
int64_t MediaFrame::GetPts() const { return mPts; }
void MediaFrame::SetPts(int64_t pts) { mPts = pts; }
int64_t MediaFrame::GetAux64() const { return mAux64; }
void MediaFrame::SetAux64(int64_t aux) { mAux64 = aux; }
uint32_t MediaFrame::GetFlags() const { return mFlags; }
void MediaFrame::SetFlags(uint32_t flags) { mFlags = flags; }
uint32_t MediaFrame::GetStreamNum() const { return mStreamNum; }
void MediaFrame::SetStreamNum(uint32_t streamNum) { mStreamNum = streamNum; }

void MediaFrame::Release() { delete this; }

}  // namespace Ortolan
}  // namespace Pelvane
