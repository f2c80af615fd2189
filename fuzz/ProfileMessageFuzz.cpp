// Any bytes as a type-4 message: reading stays inside them, and whatever
// profile comes out serialises to a message that reads back to the same bytes.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/FuzzTarget.h"
#include "media/ProfileMessage.h"
#include "media/ProgramProfile.h"

namespace {

using Pelvane::Ortolan::ProgramProfile;

struct Released {
  void operator()(ProgramProfile* p) const { p->Release(); }
};

std::vector<uint8_t> messageOf(ProgramProfile& profile) {
  std::vector<uint8_t> out(Pelvane::Ortolan::ProfileMessageSize(profile));
  if (out.empty() || !Pelvane::Ortolan::WriteProfileMessage(profile, out.data(), static_cast<uint32_t>(out.size()))) {
    std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exactly sized copy, so any read past the end is caught.
  std::vector<uint8_t> input(data, data + size);
  std::unique_ptr<ProgramProfile, Released> first(new ProgramProfile());
  Pelvane::Ortolan::ReadProfileMessage(input.empty() ? nullptr : input.data(),
                                       static_cast<uint32_t>(input.size()), first.get());
  const std::vector<uint8_t> written = messageOf(*first);
  std::unique_ptr<ProgramProfile, Released> second(new ProgramProfile());
  Pelvane::Ortolan::ReadProfileMessage(written.data(), static_cast<uint32_t>(written.size()), second.get());
  if (messageOf(*second) != written || !second->IsEqual(first.get())) std::abort();
  return 0;
}

std::vector<std::vector<uint8_t>> OrtolanFuzzSeeds() {
  ProgramProfile* profile = new ProgramProfile();
  profile->SetTextA("seed");
  profile->SetValue64A(-7);
  profile->SetValue8(3);
  profile->SetTextD("d");
  std::vector<std::vector<uint8_t>> seeds{messageOf(*profile)};
  profile->Release();
  return seeds;
}
