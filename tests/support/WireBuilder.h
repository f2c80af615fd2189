#pragma once
// Building the agent's pipe messages byte by byte in tests.
//
// WireBuilder appends little-endian fields, with no padding, to a byte
// vector. On top of it sit builders for the two message kinds the module
// reads: type 5 (one frame) and type 4 (a program profile), each with the
// 8-byte envelope (i32 total length, i32 type) in front, and for the stream
// records inside a profile. Every builder returns plain bytes, so a test can
// cut, patch or concatenate them to make broken or split messages:
//
//   std::vector<uint8_t> m = FrameMessage({{0xAA, 0xBB}, 90000, 0, 1, 2});
//   ProfileFields p;
//   p.records.push_back(PlainStreamRecord(3, 0, 1));
//   std::vector<uint8_t> q = ProfileMessage(p);
//   std::vector<uint8_t> both = Concat({m, q});

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Pelvane {
namespace Ortolan {
namespace test {

class WireBuilder {
 public:
  WireBuilder() = default;
  // Continues after bytes already built.
  explicit WireBuilder(std::vector<uint8_t> start) : mBytes(std::move(start)) {}

  WireBuilder& U8(uint8_t value) {
    mBytes.push_back(value);
    return *this;
  }
  WireBuilder& U32(uint32_t value) { return Unsigned(value, 4); }
  WireBuilder& I32(int32_t value) { return Unsigned(static_cast<uint32_t>(value), 4); }
  WireBuilder& U64(uint64_t value) { return Unsigned(value, 8); }
  WireBuilder& I64(int64_t value) { return Unsigned(static_cast<uint64_t>(value), 8); }
  WireBuilder& Bytes(const void* data, size_t size) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    mBytes.insert(mBytes.end(), p, p + size);
    return *this;
  }
  WireBuilder& Bytes(const std::vector<uint8_t>& bytes) {
    return Bytes(bytes.data(), bytes.size());
  }
  WireBuilder& Zeros(size_t count) {
    mBytes.insert(mBytes.end(), count, 0);
    return *this;
  }
  // A wire text: u32 byte count, then the bytes without a terminator.
  WireBuilder& Text(const std::string& text) {
    U32(static_cast<uint32_t>(text.size()));
    return Bytes(text.data(), text.size());
  }
  // Overwrites the 4 bytes at offset, e.g. with a length known only later.
  WireBuilder& PatchU32(size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
      mBytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    }
    return *this;
  }

  size_t Size() const { return mBytes.size(); }
  const std::vector<uint8_t>& Data() const { return mBytes; }
  std::vector<uint8_t> Take() { return std::move(mBytes); }

 private:
  WireBuilder& Unsigned(uint64_t value, size_t width) {
    for (size_t i = 0; i < width; ++i) {
      mBytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return *this;
  }

  std::vector<uint8_t> mBytes;
};

inline std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts) {
  WireBuilder out;
  for (const std::vector<uint8_t>& part : parts) {
    out.Bytes(part);
  }
  return out.Take();
}

// --- Envelope -------------------------------------------------------------

inline constexpr int32_t kProfileMessageType = 4;
inline constexpr int32_t kFrameMessageType = 5;
inline constexpr size_t kEnvelopeSize = 8;

// A whole pipe message: total length (8 + payload), type, payload.
inline std::vector<uint8_t> PipeMessage(int32_t type, const std::vector<uint8_t>& payload) {
  return WireBuilder()
      .I32(static_cast<int32_t>(kEnvelopeSize + payload.size()))
      .I32(type)
      .Bytes(payload)
      .Take();
}

// --- Type 5: frame ----------------------------------------------------------

struct FrameFields {
  std::vector<uint8_t> data;
  int64_t pts = 0;
  int64_t aux = 0;
  uint32_t flags = 0;  // bit 0: key frame
  uint32_t streamNum = 0;
};

// The payload after the envelope: u32 data length n, the data, pts, aux,
// flags, stream number; then trailing zero bytes that the reader ignores.
inline std::vector<uint8_t> FramePayload(const FrameFields& frame, size_t trailing = 0) {
  return WireBuilder()
      .U32(static_cast<uint32_t>(frame.data.size()))
      .Bytes(frame.data)
      .I64(frame.pts)
      .I64(frame.aux)
      .U32(frame.flags)
      .U32(frame.streamNum)
      .Zeros(trailing)
      .Take();
}

// A whole type-5 message of 36 + n (+ trailing) bytes.
inline std::vector<uint8_t> FrameMessage(const FrameFields& frame, size_t trailing = 0) {
  return PipeMessage(kFrameMessageType, FramePayload(frame, trailing));
}

// --- Type 4: profile ------------------------------------------------------

inline constexpr uint32_t kStreamHeaderLength = 13;

// A 17-byte record of a descriptor without format (main types 2 and 3).
inline std::vector<uint8_t> PlainStreamRecord(uint32_t mainType, uint32_t param,
                                              uint8_t streamNum) {
  return WireBuilder()
      .U32(17)
      .U32(kStreamHeaderLength)
      .U32(mainType)
      .U32(param)
      .U8(streamNum)
      .Take();
}

// A record with a format block: pass 8 words for main type 0, 6 for main
// type 1. A headerLength above 13 pads the header with zero bytes, which a
// reader skips. The record length field counts itself.
inline std::vector<uint8_t> FormatStreamRecord(uint32_t mainType, uint32_t param, uint8_t streamNum,
                                               const std::vector<uint32_t>& words,
                                               const std::vector<uint8_t>& extra,
                                               uint32_t headerLength = kStreamHeaderLength) {
  WireBuilder record;
  record.U32(0).U32(headerLength).U32(mainType).U32(param).U8(streamNum);
  if (headerLength > kStreamHeaderLength) {
    record.Zeros(headerLength - kStreamHeaderLength);
  }
  for (uint32_t word : words) {
    record.U32(word);
  }
  record.U32(static_cast<uint32_t>(extra.size())).Bytes(extra);
  record.PatchU32(0, static_cast<uint32_t>(record.Size()));
  return record.Take();
}

// Every attribute of a profile as it goes on the wire. records are written
// as given (build them with the functions above, or by hand to break them);
// streamCount defaults to their number.
struct ProfileFields {
  std::vector<std::vector<uint8_t>> records;
  std::optional<int32_t> streamCount;
  std::string textA;
  int64_t value64A = 0;
  int64_t value64B = 0;
  int32_t value32A = 0;
  int32_t value32B = 0;
  int32_t value32C = 0;
  uint8_t value8 = 0;
  std::string textB;
  std::string textC;
  std::string textD;
  int32_t value32D = 0;
  int64_t value64C = 0;
  int64_t value64D = 0;
};

// The serialised profile: the payload of a type-4 message.
inline std::vector<uint8_t> ProfilePayload(const ProfileFields& profile) {
  WireBuilder out;
  out.I32(profile.streamCount.value_or(static_cast<int32_t>(profile.records.size())));
  for (const std::vector<uint8_t>& record : profile.records) {
    out.Bytes(record);
  }
  out.Text(profile.textA)
      .I64(profile.value64A)
      .I64(profile.value64B)
      .I32(profile.value32A)
      .I32(profile.value32B)
      .I32(profile.value32C)
      .U8(profile.value8)
      .Text(profile.textB)
      .Text(profile.textC)
      .Text(profile.textD)
      .I32(profile.value32D)
      .I64(profile.value64C)
      .I64(profile.value64D);
  return out.Take();
}

inline std::vector<uint8_t> ProfileMessage(const ProfileFields& profile) {
  return PipeMessage(kProfileMessageType, ProfilePayload(profile));
}

}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
