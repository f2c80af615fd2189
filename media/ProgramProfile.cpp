/*
 * Builds, owns, serialises and compares a program profile. Descriptors enter the list as copies
 * made by AddStream, both for callers and for records parsed from the wire, and the list owns them
 * until they are removed, cleared or destroyed with the profile. Serialising takes two calls, the
 * first with a null buffer to learn the size. Parsing drops the old descriptors, then walks the
 * payload with a bounded cursor that stops at the first item it cannot read.
 */
#include "media/ProgramProfile.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "media/LongFormatMediaStream.h"
#include "media/MediaStream.h"
#include "media/PlainMediaStream.h"
#include "media/ShortFormatMediaStream.h"
#include "media/StdoutLines.h"
#include "media/WireBytes.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// The descriptor kind for a main type of 0 to 3, or null for another type or
// when memory runs out.
MediaStream* CreateStream(uint32_t mainType) {
  switch (mainType) {
    case 0:
      return new (std::nothrow) LongFormatMediaStream();
    case 1:
      return new (std::nothrow) ShortFormatMediaStream();
    // Both types share one class, so the object does not know its type from construction;
    // AddStream sets it and ReadRecord loads it.
    case 2:
    case 3:
      return new (std::nothrow) PlainMediaStream();
    default:
      return nullptr;
  }
}

// Private NUL-terminated copy of length bytes, or null when memory runs out.
std::unique_ptr<char[]> CopyText(const char* text, size_t length) {
  // The extra byte holds the terminator, which the wire form does not carry.
  std::unique_ptr<char[]> copy = wire::TryAllocate<char>(length + 1);
  if (copy) {
    std::memcpy(copy.get(), text, length);
    copy[length] = '\0';
  }
  return copy;
}

void AssignText(std::unique_ptr<char[]>& slot, const char* text) {
  if (text == nullptr) {
    slot.reset();
    return;
  }
  std::unique_ptr<char[]> copy = CopyText(text, std::strlen(text));
  // Kept as it was when memory runs out; text may be slot's own buffer, so
  // the old one goes only now.
  if (copy) {
    slot = std::move(copy);
  }
}

uint32_t TextLength(const std::unique_ptr<char[]>& text) {
  return text ? static_cast<uint32_t>(std::strlen(text.get())) : 0;
}

// Returns the position after the text, so calls can be chained: "abc" takes 4 + 3 = 7 bytes, and
// an absent text just the 4-byte zero count.
uint8_t* WriteText(uint8_t* out, const std::unique_ptr<char[]>& text) {
  const uint32_t length = TextLength(text);
  wire::StoreU32(out, length);
  if (length != 0) {
    std::memcpy(out + 4, text.get(), length);
  }
  return out + 4 + length;
}

// Null counts as empty, in line with the wire form, which writes both as length 0 and reads them
// back as null. The substitution also keeps null away from strcmp.
bool SameText(const char* a, const char* b) {
  return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "") == 0;
}

// Bounded reader over a payload: every read checks what is left first and
// on failure reads and changes nothing.
class Cursor {
 public:
  Cursor(const uint8_t* data, uint32_t length) : mData(data), mLength(length), mPos(0) {}

  size_t Remaining() const { return mLength - mPos; }
  const uint8_t* Here() const { return mData + mPos; }
  // Clamped to what is left, so mPos cannot pass mLength and Remaining() cannot wrap.
  void Skip(size_t count) { mPos += std::min(count, Remaining()); }

  bool U8(uint8_t& value) {
    if (Remaining() < 1) return false;
    value = *Here();
    mPos += 1;
    return true;
  }
  bool U32(uint32_t& value) {
    if (Remaining() < 4) return false;
    value = wire::LoadU32(Here());
    mPos += 4;
    return true;
  }
  bool I32(int32_t& value) {
    if (Remaining() < 4) return false;
    value = wire::LoadI32(Here());
    mPos += 4;
    return true;
  }
  bool I64(int64_t& value) {
    if (Remaining() < 8) return false;
    value = wire::LoadI64(Here());
    mPos += 8;
    return true;
  }
  // A wire text into slot: length 0 gives none. The old text is released
  // once the new one is in place; on failure slot is untouched.
  bool Text(std::unique_ptr<char[]>& slot) {
    if (Remaining() < 4) return false;
    const uint32_t length = wire::LoadU32(Here());
    // The check above guarantees 4 remaining bytes, so the subtraction cannot wrap. With 10 bytes
    // left, a text may be at most 6 long.
    if (length > Remaining() - 4) return false;
    std::unique_ptr<char[]> text;
    if (length != 0) {
      text = CopyText(reinterpret_cast<const char*>(Here() + 4), length);
      if (!text) return false;
    }
    // For length 0 text is still null here, so the move clears the slot. The position advances
    // only after this, which keeps a failed read free of side effects.
    slot = std::move(text);
    mPos += 4 + static_cast<size_t>(length);
    return true;
  }

 private:
  const uint8_t* const mData;
  const size_t mLength;
  size_t mPos;
};

}  // namespace

ProgramProfile::ProgramProfile()
    : mValue64A(0),
      mValue64B(0),
      mValue32A(0),
      mValue32B(0),
      mValue32C(0),
      mValue8(0),
      mValue32D(0),
      mValue64C(0),
      mValue64D(0) {}

// The list holds raw pointers, so its own destructor would not release the descriptors.
ProgramProfile::~ProgramProfile() { ClearStreams(); }

// Copies through the interface getters alone, so source may be any implementation of the
// interface. The copy belongs to this method until the list has taken it; each failure after its
// creation must therefore release it.
iptv::IMediaStream* ProgramProfile::AddStream(const iptv::IMediaStream* source) {
  if (source == nullptr) {
    return nullptr;
  }
  const uint32_t mainType = source->GetMainType();
  MediaStream* copy = CreateStream(mainType);
  if (copy == nullptr) {
    return nullptr;
  }
  copy->SetMainType(mainType);
  copy->SetParam(source->GetParam());
  copy->SetStreamNum(source->GetStreamNum());
  if (!copy->AssignFormat(source->GetFormat())) {
    copy->Release();
    return nullptr;
  }
  try {
    // Growing the list can throw. Catching that here keeps the null-on-shortage result and stops
    // the copy from leaking.
    mStreams.push_back(copy);
  } catch (const std::bad_alloc&) {
    copy->Release();
    return nullptr;
  }
  return copy;
}

int32_t ProgramProfile::RemoveStream(iptv::IMediaStream* stream) {
  // The search compares pointers only, so a stream that is not in the list is not dereferenced,
  // and null gives -1 as long as the list holds no null.
  const auto found = std::find(mStreams.begin(), mStreams.end(), stream);
  if (found == mStreams.end()) {
    return -1;
  }
  // Taken off the list before the release, so the list does not hold a dangling pointer.
  mStreams.erase(found);
  stream->Release();
  return 0;
}

std::vector<iptv::IMediaStream*>* ProgramProfile::GetStreams() const { return &mStreams; }

const char* ProgramProfile::GetTextA() const { return mTextA.get(); }
void ProgramProfile::SetTextA(const char* text) { AssignText(mTextA, text); }
void ProgramProfile::SetValue64A(int64_t value) { mValue64A = value; }
int64_t ProgramProfile::GetValue64A() const { return mValue64A; }
void ProgramProfile::SetValue64B(int64_t value) { mValue64B = value; }
int64_t ProgramProfile::GetValue64B() const { return mValue64B; }
void ProgramProfile::SetValue32A(int32_t value) { mValue32A = value; }
int32_t ProgramProfile::GetValue32A() const { return mValue32A; }
void ProgramProfile::SetValue32B(int32_t value) { mValue32B = value; }
int32_t ProgramProfile::GetValue32B() const { return mValue32B; }
void ProgramProfile::SetValue32C(int32_t value) { mValue32C = value; }
int32_t ProgramProfile::GetValue32C() const { return mValue32C; }
void ProgramProfile::SetValue8(uint8_t value) { mValue8 = value; }
uint8_t ProgramProfile::GetValue8() const { return mValue8; }
void ProgramProfile::SetTextB(const char* text) { AssignText(mTextB, text); }
const char* ProgramProfile::GetTextB() const { return mTextB.get(); }
void ProgramProfile::SetTextC(const char* text) { AssignText(mTextC, text); }
const char* ProgramProfile::GetTextC() const { return mTextC.get(); }
void ProgramProfile::SetTextD(const char* text) { AssignText(mTextD, text); }
const char* ProgramProfile::GetTextD() const { return mTextD.get(); }
void ProgramProfile::SetValue32D(int32_t value) { mValue32D = value; }
int32_t ProgramProfile::GetValue32D() const { return mValue32D; }
void ProgramProfile::SetValue64C(int64_t value) { mValue64C = value; }
int64_t ProgramProfile::GetValue64C() const { return mValue64C; }
void ProgramProfile::SetValue64D(int64_t value) { mValue64D = value; }
int64_t ProgramProfile::GetValue64D() const { return mValue64D; }

void ProgramProfile::Serialize(uint8_t* buffer, uint32_t& length) {
  if (buffer == nullptr) {
    // kEmptySize covers everything of fixed size: 4 for the count, 4 x 4 for the text lengths, 29
    // for the numbers between TextA and TextB, and 20 for those after TextD, together 69. Only
    // record lengths and text bytes are added to it.
    uint64_t size = kEmptySize;
    for (iptv::IMediaStream* stream : mStreams) {
      uint32_t recordLength = 0;
      stream->Serialize(nullptr, recordLength);
      size += recordLength;
    }
    size += static_cast<uint64_t>(TextLength(mTextA)) + TextLength(mTextB) + TextLength(mTextC) +
            TextLength(mTextD);
    length = static_cast<uint32_t>(size);
    return;
  }

  uint8_t* out = buffer;
  wire::StoreI32(out, static_cast<int32_t>(mStreams.size()));
  out += 4;
  for (iptv::IMediaStream* stream : mStreams) {
    uint32_t recordLength = 0;
    // Each stream reports its own record length, which places the next record directly behind it.
    stream->Serialize(out, recordLength);
    out += recordLength;
  }
  out = WriteText(out, mTextA);
  wire::StoreI64(out, mValue64A);
  wire::StoreI64(out + 8, mValue64B);
  wire::StoreI32(out + 16, mValue32A);
  wire::StoreI32(out + 20, mValue32B);
  wire::StoreI32(out + 24, mValue32C);
  out[28] = mValue8;
  // 29 is the size of the block just written: 8 + 8 + 4 + 4 + 4 + 1. The order here must match
  // ReadContent, as the fields carry no tags.
  out = WriteText(out + 29, mTextB);
  out = WriteText(out, mTextC);
  out = WriteText(out, mTextD);
  wire::StoreI32(out, mValue32D);
  wire::StoreI64(out + 4, mValue64C);
  wire::StoreI64(out + 12, mValue64D);
  out += 20;
  length = static_cast<uint32_t>(out - buffer);
}

void ProgramProfile::UnSerialize(const uint8_t* data, uint32_t length) {
  if (data == nullptr) {
    lines::Write(lines::kNullData);
    return;
  }
  // Done before parsing because AddStream appends; otherwise the old descriptors would stay ahead
  // of the new ones. Null data returns earlier and keeps them.
  ClearStreams();
  if (!ReadContent(data, length)) {
    lines::Write(lines::kUnSerializeError);
  }
}

bool ProgramProfile::ReadContent(const uint8_t* data, uint32_t length) {
  Cursor in(data, length);
  int32_t count = 0;
  if (!in.I32(count)) {
    return false;
  }
  // count comes from the wire: the loop ends at the first record that is
  // not there, so a huge count costs nothing.
  for (int32_t i = 0; i < count; ++i) {
    // Main type and record length are peeked at below without the cursor's own checks, so the 17
    // header bytes must be present first.
    if (in.Remaining() < MediaStream::kHeaderEnd) {
      return false;
    }
    const uint32_t mainType = wire::LoadU32(in.Here() + 8);
    if (mainType != 0 && mainType != 1 && mainType != 3) {
      lines::Write(lines::kBadMainType);
      return false;
    }
    const uint32_t recordLength = wire::LoadU32(in.Here());
    // The lower bound also ensures progress, since a record length of 0 would leave the cursor in
    // place. The upper bound keeps ReadRecord inside the payload.
    if (recordLength < MediaStream::kHeaderEnd || recordLength > in.Remaining()) {
      return false;
    }
    MediaStream* record = CreateStream(mainType);
    if (record == nullptr) {
      return false;
    }
    // record is only a temporary: AddStream stores a separate copy, and is not reached when
    // ReadRecord fails. The temporary is therefore released whatever the outcome.
    const bool added = record->ReadRecord(in.Here(), recordLength) && AddStream(record) != nullptr;
    record->Release();
    if (!added) {
      return false;
    }
    // Moves by the declared length, so bytes that the kind did not use are passed over: a type 3
    // record declaring 20 bytes uses 17 and skips 20.
    in.Skip(recordLength);
  }
  // && evaluates left to right and stops at the first failure, so this chain is the wire order
  // itself. Reordering it would load values into the wrong fields.
  return in.Text(mTextA) && in.I64(mValue64A) && in.I64(mValue64B) && in.I32(mValue32A) &&
         in.I32(mValue32B) && in.I32(mValue32C) && in.U8(mValue8) && in.Text(mTextB) &&
         in.Text(mTextC) && in.Text(mTextD) && in.I32(mValue32D) && in.I64(mValue64C) &&
         in.I64(mValue64D);
}

void ProgramProfile::Release() { delete this; }

bool ProgramProfile::HasStreams() const { return !mStreams.empty(); }

bool ProgramProfile::IsEqual(const iptv::IProgram* other) const {
  if (other == this) {
    return true;
  }
  if (other == nullptr) {
    return false;
  }
  // The descriptors, Value32D, Value64C and Value64D take no part, so profiles that differ only in
  // those compare equal. The other side is read through its getters and need not be a
  // ProgramProfile.
  return SameText(GetTextD(), other->GetTextD()) && SameText(GetTextC(), other->GetTextC()) &&
         SameText(GetTextB(), other->GetTextB()) && SameText(GetTextA(), other->GetTextA()) &&
         mValue64A == other->GetValue64A() && mValue64B == other->GetValue64B() &&
         mValue32A == other->GetValue32A() && mValue32B == other->GetValue32B() &&
         mValue32C == other->GetValue32C() && mValue8 == other->GetValue8();
}

void ProgramProfile::ClearStreams() {
  for (iptv::IMediaStream* stream : mStreams) {
    stream->Release();
  }
  // The pointers dangle after the releases; emptying the list lets UnSerialize fill it again.
  mStreams.clear();
}

}  // namespace Ortolan
}  // namespace Pelvane
