#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "iptv/IMediaStream.h"
#include "iptv/IProgram.h"

namespace Pelvane {
namespace Ortolan {

// One live program's profile: its media-stream descriptors in arrival order,
// four texts and nine opaque numbers, all carried unchanged from the agent to
// the host. Its wire form is the payload of a type-4 pipe message:
//
//   stream count N (i32), N stream records, TextA, Value64A, Value64B,
//   Value32A, Value32B, Value32C, Value8, TextB, TextC, TextD, Value32D,
//   Value64C, Value64D
//
// little-endian without padding; a text is a u32 byte count and the bytes,
// with 0 for none. An empty profile is kEmptySize bytes.
//
// No lock: filled by one thread before it is published, only read after
// that. Destroyed only through Release(), which releases every descriptor and
// text. Every text getter returns the stored pointer, valid until that text
// is replaced or the profile goes.
class ProgramProfile final : public iptv::IProgram {
 public:
  ProgramProfile();
  ProgramProfile(const ProgramProfile&) = delete;
  ProgramProfile& operator=(const ProgramProfile&) = delete;

  // Appends a deep copy of source (main type 0 to 3), or returns null and
  // changes nothing for another main type or when memory runs out.
  iptv::IMediaStream* AddStream(const iptv::IMediaStream* source) override;
  // 0 when stream (by identity) was in the list and is released; -1 otherwise.
  int32_t RemoveStream(iptv::IMediaStream* stream) override;
  // The profile's own list; callers never free its elements.
  std::vector<iptv::IMediaStream*>* GetStreams() const override;
  const char* GetTextA() const override;
  // Stores a private copy; null clears. Unchanged when memory runs out.
  void SetTextA(const char* text) override;
  void SetValue64A(int64_t value) override;
  int64_t GetValue64A() const override;
  void SetValue64B(int64_t value) override;
  int64_t GetValue64B() const override;
  void SetValue32A(int32_t value) override;
  int32_t GetValue32A() const override;
  void SetValue32B(int32_t value) override;
  int32_t GetValue32B() const override;
  void SetValue32C(int32_t value) override;
  int32_t GetValue32C() const override;
  void SetValue8(uint8_t value) override;
  uint8_t GetValue8() const override;
  void SetTextB(const char* text) override;
  const char* GetTextB() const override;
  void SetTextC(const char* text) override;
  const char* GetTextC() const override;
  void SetTextD(const char* text) override;
  const char* GetTextD() const override;
  void SetValue32D(int32_t value) override;
  int32_t GetValue32D() const override;
  void SetValue64C(int64_t value) override;
  int64_t GetValue64C() const override;
  void SetValue64D(int64_t value) override;
  int64_t GetValue64D() const override;
  // The buffer must hold the size reported with a null buffer; unchecked.
  void Serialize(uint8_t* buffer, uint32_t& length) override;
  // Replaces the content from length bytes. Input that runs past the end
  // (or a record of an unknown kind, or a memory shortage) is reported on
  // standard output and leaves the profile partly filled: the descriptors
  // and fields read so far are kept, the rest keep their previous values.
  void UnSerialize(const uint8_t* data, uint32_t length) override;
  void Release() override;
  bool HasStreams() const override;
  // Compares TextD, TextC, TextB, TextA by content (none equals empty), then
  // Value64A, Value64B, Value32A, Value32B, Value32C and Value8.
  bool IsEqual(const iptv::IProgram* other) const override;

  static constexpr uint32_t kEmptySize = 69;

 private:
  ~ProgramProfile() override;

  void ClearStreams();
  // False at the first record or field that cannot be read.
  bool ReadContent(const uint8_t* data, uint32_t length);

  // Owned; mutable because the const GetStreams() hands the list out.
  mutable std::vector<iptv::IMediaStream*> mStreams;
  std::unique_ptr<char[]> mTextA;
  int64_t mValue64A;
  int64_t mValue64B;
  int32_t mValue32A;
  int32_t mValue32B;
  int32_t mValue32C;
  uint8_t mValue8;
  std::unique_ptr<char[]> mTextB;
  std::unique_ptr<char[]> mTextC;
  std::unique_ptr<char[]> mTextD;
  int32_t mValue32D;
  int64_t mValue64C;
  int64_t mValue64D;
};

}  // namespace Ortolan
}  // namespace Pelvane
