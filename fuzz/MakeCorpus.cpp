// Writes the fuzz targets' seed corpus: valid messages as the agent tool
// makes them (its profile builder, its synthetic source and the frame
// writer), and the streams and records they are made of.
//
//   ortolan-fuzz-corpus DIR     writes DIR/<target>/<seed>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/ProfileBuilder.h"
#include "agent/SyntheticSource.h"
#include "media/FrameMessage.h"
#include "media/MediaFrame.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tools::agent::SourceFrame;
using tools::agent::SyntheticParams;
using tools::agent::SyntheticSource;

// Lets unique_ptr give the frame back through Release() instead of delete, however frameMessage is
// left.
struct Releaser {
  void operator()(Pelvane::Ortolan::MediaFrame* f) const { f->Release(); }
};

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 12, 0, 0,
// 0 gives 12. The caller must have four readable bytes.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

Bytes frameMessage(const SourceFrame& source) {
  std::unique_ptr<Pelvane::Ortolan::MediaFrame, Releaser> frame(new Pelvane::Ortolan::MediaFrame());
  uint8_t* data = frame->Allocate(source.size);
  // memcpy needs valid pointers even for zero bytes, so an empty frame skips it.
  if (source.size > 0) std::memcpy(data, source.data, source.size);
  frame->SetPts(source.pts);
  frame->SetFlags(source.flags);
  frame->SetStreamNum(source.streamNum);
  Bytes message(Pelvane::Ortolan::FrameMessageSize(source.size));
  Pelvane::Ortolan::WriteFrameMessage(*frame, message.data(), static_cast<uint32_t>(message.size()));
  return message;
}

// The first count messages of a synthetic flow, small frames.
std::vector<Bytes> syntheticFrames(size_t count) {
  SyntheticParams params;
  params.fps = 25;
  params.gop = 4;
  params.bitrate = 8000;
  params.audioFps = 50;
  SyntheticSource source(params, 7);
  std::vector<Bytes> out;
  SourceFrame frame;
  while (out.size() < count && source.next(&frame)) out.push_back(frameMessage(frame));
  // Shorter than count when the source ends early; main checks for this.
  return out;
}

// No separator is needed: each message starts with its own length.
Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The leading byte carries the kind, so the data proper starts at offset 1.
Bytes withKind(uint8_t kind, const uint8_t* data, size_t size) {
  Bytes out(1 + size);
  out[0] = kind;
  std::memcpy(out.data() + 1, data, size);
  return out;
}

// False when the file cannot be opened or the write fails; a directory that cannot be created
// throws instead. An existing seed of that name is replaced.
bool write(const std::filesystem::path& dir, const std::string& target, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(dir / target);
  std::ofstream out(dir / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ortolan-fuzz-corpus DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  SyntheticParams params;
  const Bytes synthetic = tools::agent::syntheticProfileMessage("fz1", params);
  tools::agent::MediaStreamInfo video, audio;
  video.index = 0;
  video.video = true;
  video.words[0] = 0x34363248;  // "H264"
  video.extra = {0x01, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0x00, 0x04, 0x67, 0x64, 0x00, 0x1f};
  audio.index = 1;
  audio.words[0] = 0x6134706d;
  audio.extra = {0x12, 0x10};
  const Bytes file = tools::agent::fileProfileMessage("fz2", "clip.mp4", {video, audio});
  const std::vector<Bytes> frames = syntheticFrames(12);
  // Checked before the first write, so a failed build leaves no files, and the indexing and header
  // reads below have something to work on.
  if (synthetic.empty() || file.empty() || frames.size() != 12) {
    std::fprintf(stderr, "ortolan-fuzz-corpus: cannot build the messages\n");
    return 1;
  }

  // &= still evaluates its right side when ok is already false, so one failed file does not keep
  // the others from being written.
  bool ok = true;
  ok &= write(dir, "ProfileMessageFuzz", "synthetic", synthetic);
  ok &= write(dir, "ProfileMessageFuzz", "file", file);
  for (size_t i = 0; i < 3; ++i) ok &= write(dir, "FrameMessageFuzz", "frame" + std::to_string(i), frames[i]);

  // A connection's first messages; a message of another type among them; a
  // flow that ends in a length out of range.
  std::vector<Bytes> flow{synthetic};
  flow.insert(flow.end(), frames.begin(), frames.end());
  ok &= write(dir, "ReceivePathFuzz", "flow", join(flow));
  // Length 12 covers the eight-byte envelope and four payload bytes; the type is 6, where a frame
  // message has 5.
  const Bytes other{12, 0, 0, 0, 6, 0, 0, 0, 1, 2, 3, 4};
  ok &= write(dir, "ReceivePathFuzz", "other-type", join({file, other, frames[0], frames[1]}));
  // A length of 0 cannot cover even its own envelope. A valid frame still follows it in the flow.
  const Bytes zeroLength{0, 0, 0, 0, 5, 0, 0, 0};
  ok &= write(dir, "ReceivePathFuzz", "bad-length", join({synthetic, frames[0], zeroLength, frames[1]}));

  // Each stream record of both profiles as itself, and both payloads.
  for (const Bytes* message : {&synthetic, &file}) {
    // The payload starts after the envelope's length and type. It opens with the record count, so
    // the first record is at offset 12.
    const size_t payload = 8;
    const uint32_t count = le32(message->data() + payload);
    size_t at = payload + 4;
    // The bound covers the two reads below, the length at +0 and the main type at +8. A record's
    // length counts from its own start: one of 40 bytes at offset 12 puts the next at 52.
    for (uint32_t i = 0; i < count && at + 12 <= message->size(); ++i) {
      const uint32_t length = le32(message->data() + at);
      const uint32_t mainType = le32(message->data() + at + 8);
      const std::string name = (message == &synthetic ? "synthetic-record" : "file-record") + std::to_string(i);
      ok &= write(dir, "StreamRecordFuzz", name, withKind(static_cast<uint8_t>(mainType), message->data() + at, length));
      at += length;
    }
    // Kind 2 here goes with a whole profile payload, from its record count to the end of the
    // message.
    ok &= write(dir, "StreamRecordFuzz", message == &synthetic ? "synthetic-profile" : "file-profile",
                withKind(2, message->data() + payload, message->size() - payload));
  }

  // URLs of the forms a host plays, and the three parameters.
  const std::vector<std::string> texts = {"abcd-1234", "ABCD--1234-x", "-abcd-+7", "ab-4294967295",
                                          std::string("global_param_region_id\0" "12", 25),
                                          std::string("global_param_ip\0" "127.0.0.1", 25),
                                          std::string("global_param_payload_url\0" "http://payload/", 40),
                                          std::string("global_param_region_id\0" "-2", 25)};
  // The parameter texts hold a zero byte between name and value, hence their explicit sizes: 22
  // for the first name, 1 and 2 make 25. Their literals are split after \0 because "\012" would be
  // a single octal escape. Copying by iterators keeps what follows the zero.
  for (size_t i = 0; i < texts.size(); ++i) {
    ok &= write(dir, "PlayUrlFuzz", "text" + std::to_string(i), Bytes(texts[i].begin(), texts[i].end()));
  }
  // 1 also stands for messages that could not be built, 2 for wrong usage.
  return ok ? 0 : 1;
}
