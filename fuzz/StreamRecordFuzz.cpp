// Any bytes as one stream record of each descriptor kind (the first byte
// picks the kind), and as a serialised profile read into a profile that
// already holds descriptors: reading stays inside the bytes, and whatever
// comes out writes a record or profile that reads back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "media/LongFormatMediaStream.h"
#include "media/PlainMediaStream.h"
#include "media/ProgramProfile.h"
#include "media/ShortFormatMediaStream.h"

namespace {

using namespace Pelvane::Ortolan;

// Lets unique_ptr end an object through Release(), as descriptors must not be deleted directly.
struct Releaser {
  template <class T>
  void operator()(T* object) const {
    object->Release();
  }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser>;

// Every byte value picks a kind: 7 % 3 is 1, a short format descriptor.
MediaStream* makeKind(uint8_t kind) {
  switch (kind % 3) {
    case 0:
      return new LongFormatMediaStream();
    case 1:
      return new ShortFormatMediaStream();
    default:
      return new PlainMediaStream();
  }
}

// Asks for the length with a null buffer, then writes into a buffer of exactly that size. Aborts
// if the two calls disagree on the length.
std::vector<uint8_t> recordOf(iptv::IMediaStream& stream) {
  uint32_t length = 0;
  stream.Serialize(nullptr, length);
  std::vector<uint8_t> out(length);
  uint32_t written = length;
  stream.Serialize(out.data(), written);
  if (written != length) std::abort();
  return out;
}

std::vector<uint8_t> payloadOf(iptv::IProgram& profile) {
  uint32_t length = 0;
  profile.Serialize(nullptr, length);
  std::vector<uint8_t> out(length);
  uint32_t written = length;
  profile.Serialize(out.data(), written);
  if (written != length) std::abort();
  return out;
}

// The first output, not the input, is the reference for the second: reading may skip parts, such
// as the excess of a longer header, that are not written back.
void checkRecord(uint8_t kind, const std::vector<uint8_t>& record) {
  Owned<MediaStream> first(makeKind(kind));
  first->UnSerialize(record.empty() ? nullptr : record.data(), static_cast<uint32_t>(record.size()));
  const std::vector<uint8_t> written = recordOf(*first);
  Owned<MediaStream> second(makeKind(kind));
  second->UnSerialize(written.data(), static_cast<uint32_t>(written.size()));
  // A field the writer left out would still give equal bytes both times, so the getters are
  // compared as well.
  if (recordOf(*second) != written || second->GetMainType() != first->GetMainType() ||
      second->GetParam() != first->GetParam() || second->GetStreamNum() != first->GetStreamNum()) {
    std::abort();
  }
}

void checkProfile(const std::vector<uint8_t>& payload) {
  Owned<ProgramProfile> profile(new ProgramProfile());
  // Descriptors and texts that the reading must release first.
  Owned<PlainMediaStream> plain(new PlainMediaStream());
  plain->SetMainType(3);
  profile->AddStream(plain.get());
  profile->AddStream(plain.get());
  profile->SetTextB("before");
  // Empty input is passed as null with length 0, not as whatever pointer an empty vector returns.
  profile->UnSerialize(payload.empty() ? nullptr : payload.data(), static_cast<uint32_t>(payload.size()));
  const std::vector<uint8_t> written = payloadOf(*profile);
  Owned<ProgramProfile> again(new ProgramProfile());
  again->UnSerialize(written.data(), static_cast<uint32_t>(written.size()));
  // IsEqual is asked too, for differences that the serialised bytes would not show.
  if (payloadOf(*again) != written || !again->IsEqual(profile.get())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The kind byte is required; an input of one byte goes on and tests both readers with no data.
  if (size == 0) return 0;
  // Exactly sized copies, so any read past the end is caught.
  const std::vector<uint8_t> rest(data + 1, data + size);
  // The same bytes go to both readers, so each seed serves one as well-formed data and the other
  // as arbitrary bytes.
  checkRecord(data[0], rest);
  checkProfile(rest);
  return 0;
}

std::vector<std::vector<uint8_t>> OrtolanFuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  Owned<LongFormatMediaStream> video(new LongFormatMediaStream());
  video->SetMainType(0);
  video->SetStreamNum(1);
  iptv::LongFormatBlock block{};
  uint8_t extra[3] = {1, 2, 3};
  block.words[0] = 0x34363248;
  block.extraSize = 3;
  block.extraData = extra;
  // SetFormat copies the extra bytes, so the local array need not outlive the call. After its
  // header the record holds 32 bytes of words, 4 of extra length and 3 extra bytes.
  video->SetFormat(&block);
  std::vector<uint8_t> seed{0};
  const std::vector<uint8_t> record = recordOf(*video);
  seed.insert(seed.end(), record.begin(), record.end());
  seeds.push_back(seed);
  Owned<ProgramProfile> profile(new ProgramProfile());
  profile->AddStream(video.get());
  profile->SetTextA("seed");
  // Replaces the first seed, already copied into seeds, with a single byte 1, the kind byte in
  // front of the profile payload.
  seed.assign(1, 1);
  const std::vector<uint8_t> payload = payloadOf(*profile);
  seed.insert(seed.end(), payload.begin(), payload.end());
  seeds.push_back(seed);
  return seeds;
}
