// Cost of turning pipe messages into media objects: one large frame, and a
// profile written and read back.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "media/FrameMessage.h"
#include "media/LongFormatMediaStream.h"
#include "media/MediaFrame.h"
#include "media/ProgramProfile.h"
#include "media/ShortFormatMediaStream.h"

namespace {

using Pelvane::Ortolan::LongFormatMediaStream;
using Pelvane::Ortolan::MediaFrame;
using Pelvane::Ortolan::ProgramProfile;
using Pelvane::Ortolan::ShortFormatMediaStream;

// Builds a message of a 36-byte header and dataLength payload bytes. Only the first three header
// fields are set: the total size, 5 and the payload length. The other bytes keep the 0x5A fill.
std::vector<uint8_t> FrameMessageOf(uint32_t dataLength) {
  std::vector<uint8_t> message(36 + dataLength, 0x5A);
  auto put = [&](size_t at, uint32_t value) {
    // Writes the lowest byte first: a payload of 1024 makes a total of 1060, 0x424, stored as 24
    // 04 00 00.
    for (int i = 0; i < 4; ++i) message[at + i] = static_cast<uint8_t>(value >> (8 * i));
  };
  put(0, static_cast<uint32_t>(message.size()));
  put(4, 5);
  put(8, dataLength);
  return message;
}

void BM_ReadFrameMessage(benchmark::State& state) {
  const std::vector<uint8_t> message = FrameMessageOf(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    // A new frame for each pass, so creating and releasing it is part of the measured time.
    MediaFrame* frame = new MediaFrame();
    benchmark::DoNotOptimize(Pelvane::Ortolan::ReadFrameMessage(
        message.data(), static_cast<uint32_t>(message.size()), frame));
    frame->Release();
  }
  // Throughput counts the header too: 1060 bytes per pass for the argument 1024.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_ReadFrameMessage)->Arg(1024)->Arg(64 * 1024)->Arg(100 * 1000)->Arg(1024 * 1024);

// A video and an audio stream with extra data and two texts, as agents send.
ProgramProfile* sampleProfile() {
  ProgramProfile* profile = new ProgramProfile();
  std::vector<uint8_t> extra(64, 0x11);
  iptv::LongFormatBlock video{};
  video.extraSize = static_cast<uint32_t>(extra.size());
  video.extraData = extra.data();
  auto* videoStream = new LongFormatMediaStream();
  videoStream->SetMainType(0);
  videoStream->SetFormat(&video);
  profile->AddStream(videoStream);
  videoStream->Release();
  iptv::ShortFormatBlock audio{};
  // Borrows the first 2 of the 64 bytes prepared for the video stream.
  audio.extraSize = 2;
  audio.extraData = extra.data();
  auto* audioStream = new ShortFormatMediaStream();
  audioStream->SetMainType(1);
  audioStream->SetStreamNum(1);
  audioStream->SetFormat(&audio);
  profile->AddStream(audioStream);
  audioStream->Release();
  profile->SetTextA("program name");
  profile->SetTextD("description of the program");
  return profile;
}

void BM_ProfileRoundTrip(benchmark::State& state) {
  ProgramProfile* profile = sampleProfile();
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    uint32_t size = 0;
    // The call without a buffer is made for the size alone; the second one writes into a buffer of
    // that size.
    profile->Serialize(nullptr, size);
    // The buffer lives outside the loop and the profile does not change, so later passes reuse the
    // storage of the first.
    buffer.resize(size);
    profile->Serialize(buffer.data(), size);
    ProgramProfile* back = new ProgramProfile();
    back->UnSerialize(buffer.data(), size);
    benchmark::DoNotOptimize(back->HasStreams());
    back->Release();
  }
  profile->Release();
}
BENCHMARK(BM_ProfileRoundTrip);

// The receive thread's side alone: a profile message read back.
void BM_ProfileUnSerialize(benchmark::State& state) {
  ProgramProfile* profile = sampleProfile();
  uint32_t size = 0;
  profile->Serialize(nullptr, size);
  std::vector<uint8_t> buffer(size);
  profile->Serialize(buffer.data(), size);
  // The loop needs only the serialized bytes, so the source profile can go before timing starts.
  profile->Release();
  for (auto _ : state) {
    ProgramProfile* back = new ProgramProfile();
    back->UnSerialize(buffer.data(), size);
    // Uses the result, so that the compiler cannot discard the read-back as dead work.
    benchmark::DoNotOptimize(back->HasStreams());
    back->Release();
  }
}
BENCHMARK(BM_ProfileUnSerialize);

}  // namespace

BENCHMARK_MAIN();
