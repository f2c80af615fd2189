#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "media/MediaStream.h"
#include "media/StdoutLines.h"
#include "media/WireBytes.h"

namespace Pelvane {
namespace Ortolan {

// Shared body of the descriptor kinds that carry a format block (Block is
// iptv::LongFormatBlock or iptv::ShortFormatBlock). After the stream header
// the record holds the format words, the extra length X and X extra bytes;
// the words start at offset 4 + H, so a longer header is skipped.
//
// The host may write the block through GetFormat(); extraData then still
// points into mExtra unless the host replaced it. Invariant kept by every
// operation here: extraData null implies extraSize 0.
//
// No lock (see MediaStream). Destroyed only through Release().
template <typename Block>
class FormatMediaStream : public MediaStream {
 public:
  void* GetFormat() const override { return &mFormat; }

  void SetFormat(const void* format) override { AssignFormat(format); }

  void Serialize(uint8_t* buffer, uint32_t& length) override {
    if (buffer == nullptr) {
      length = RecordLength();
      return;
    }
    if (mFormat.extraData == nullptr) {
      mFormat.extraSize = 0;
    }
    const uint32_t extra = mFormat.extraSize;
    const uint32_t recordLength = kFixedLength + extra;
    WriteHeader(buffer, recordLength);
    uint8_t* out = buffer + kHeaderEnd;
    for (uint32_t word : mFormat.words) {
      wire::StoreU32(out, word);
      out += 4;
    }
    wire::StoreU32(out, extra);
    out += 4;
    if (extra != 0) {
      std::memcpy(out, mFormat.extraData, extra);
    }
    length = recordLength;
  }

  bool ReadRecord(const uint8_t* record, uint32_t length) override {
    if (length < kHeaderEnd) {
      return false;
    }
    // 64-bit offsets: H and X come from the wire and may be anything.
    const uint64_t wordsAt = 4 + static_cast<uint64_t>(wire::LoadU32(record + 4));
    const uint64_t extraLengthAt = wordsAt + kWordBytes;
    if (extraLengthAt + 4 > length) {
      return false;
    }
    const uint32_t extra = wire::LoadU32(record + extraLengthAt);
    const uint64_t extraAt = extraLengthAt + 4;
    if (extraAt + extra > length) {
      return false;
    }
    // One byte more than X, kept zero, for readers that take it as text.
    std::unique_ptr<uint8_t[]> buffer = wire::TryAllocate<uint8_t>(static_cast<size_t>(extra) + 1);
    if (!buffer) {
      return false;
    }
    if (extra != 0) {
      std::memcpy(buffer.get(), record + extraAt, extra);
    }
    buffer[extra] = 0;

    ReadHeader(record);
    for (size_t i = 0; i < kWordCount; ++i) {
      mFormat.words[i] = wire::LoadU32(record + wordsAt + 4 * i);
    }
    mExtra = std::move(buffer);
    mFormat.extraData = mExtra.get();
    mFormat.extraSize = extra;
    return true;
  }

  bool AssignFormat(const void* format) override {
    if (format == nullptr) {
      lines::Write(lines::kNullFormat);
      return true;
    }
    const Block& source = *static_cast<const Block*>(format);
    std::unique_ptr<uint8_t[]> copy;
    uint32_t extra = 0;
    if (source.extraData != nullptr) {
      // A size whose record length would not fit in 32 bits is as good as
      // memory that cannot be had.
      if (source.extraSize > kMaxExtraSize) {
        return false;
      }
      copy = wire::TryAllocate<uint8_t>(source.extraSize);
      if (!copy) {
        return false;
      }
      extra = source.extraSize;
      if (extra != 0) {
        std::memcpy(copy.get(), source.extraData, extra);
      }
    }
    // source may be this very block: the copy above is complete before the
    // old buffer goes.
    for (size_t i = 0; i < kWordCount; ++i) {
      mFormat.words[i] = source.words[i];
    }
    mExtra = std::move(copy);
    mFormat.extraData = mExtra.get();
    mFormat.extraSize = extra;
    return true;
  }

  static constexpr uint32_t kWordCount = sizeof(Block::words) / sizeof(Block::words[0]);
  static constexpr uint32_t kWordBytes = 4 * kWordCount;
  // Record length without extra bytes: header, words, extra length.
  static constexpr uint32_t kFixedLength = kHeaderEnd + kWordBytes + 4;
  static constexpr uint32_t kMaxExtraSize = UINT32_MAX - kFixedLength;

 protected:
  FormatMediaStream() : mFormat{} {}
  ~FormatMediaStream() override = default;

 private:
  // What Serialize writes: extra bytes only when there is a buffer to take
  // them from, whatever extraSize says.
  uint32_t RecordLength() const {
    return kFixedLength + (mFormat.extraData != nullptr ? mFormat.extraSize : 0);
  }

  // Mutable because the host reads and writes it through the const GetFormat().
  mutable Block mFormat;
  // Owns mFormat.extraData.
  std::unique_ptr<uint8_t[]> mExtra;
};

}  // namespace Ortolan
}  // namespace Pelvane
