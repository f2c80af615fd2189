#pragma once
// What the channel benchmarks feed a channel: an agent link that does
// nothing, a profile with one video stream, and video frames.

#include <cstdint>

#include "agent/IVirtualSNEntity.h"
#include "media/LongFormatMediaStream.h"
#include "media/MediaFrame.h"
#include "media/ProgramProfile.h"

namespace bench {

class IdleEntity : public Pelvane::Ortolan::IVirtualSNEntity {
 public:
  bool start() override { return true; }
  void stop() override {}
};

// Owned by the caller, as the agent link hands them over.
inline iptv::IProgram* videoProfile() {
  using namespace Pelvane::Ortolan;
  ProgramProfile* profile = new ProgramProfile();
  LongFormatMediaStream* video = new LongFormatMediaStream();
  video->SetMainType(0);
  iptv::LongFormatBlock block{};
  video->SetFormat(&block);
  profile->AddStream(video);
  video->Release();
  return profile;
}

inline Pelvane::Ortolan::MediaFrame* videoFrame(bool key, uint32_t size) {
  auto* frame = new Pelvane::Ortolan::MediaFrame();
  frame->Allocate(size);
  frame->SetFlags(key ? 1u : 0u);
  return frame;
}

}  // namespace bench
