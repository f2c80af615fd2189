// The host's recorder given a flow whose time stamps jump, as another agent
// may send them: the file goes on where it was, and stays whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/Recorder.h"
#include "media/LongFormatMediaStream.h"
#include "media/MediaFrame.h"
#include "media/ProgramProfile.h"
#include "support/ToolProcesses.h"
#include "support/Releaser.h"
#include "tools/agent/FormatWords.h"

namespace {

using namespace tooltest;
using Pelvane::Ortolan::LongFormatMediaStream;
using Pelvane::Ortolan::MediaFrame;
using Pelvane::Ortolan::ProgramProfile;

using testhost::Releaser;

class RecorderJump : public EndToEnd {};

TEST_F(RecorderJump, TimeStampsThatJumpAreRebasedNotRefused) {
  if (!onPath("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
  const std::string file = path("jumps.ts");
  std::string error;
  std::unique_ptr<tools::Recorder> recorder = tools::Recorder::open(file, 0, &error);
  ASSERT_TRUE(recorder) << error;

  std::unique_ptr<ProgramProfile, Releaser> profile(new ProgramProfile());
  std::unique_ptr<LongFormatMediaStream, Releaser> video(new LongFormatMediaStream());
  video->SetMainType(0);
  video->SetStreamNum(0);
  iptv::LongFormatBlock block{};
  block.words[tools::agent::kVideoCodec] = tools::agent::fourcc("H264");
  block.words[tools::agent::kVideoWidth] = 320;
  block.words[tools::agent::kVideoHeight] = 240;
  block.words[tools::agent::kVideoRateNum] = 25;
  block.words[tools::agent::kVideoRateDen] = 1;
  block.words[tools::agent::kVideoPtsClock] = 90000;
  video->SetFormat(&block);
  profile->AddStream(video.get());
  recorder->onProgram(profile.get());

  // An access unit delimiter and a slice: Annex B, as the muxer wants it.
  const std::vector<uint8_t> data = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
  // Three stretches: from 10 s, back to 0 (a restarted source), then an
  // hour on.
  const int64_t starts[] = {900000, 0, 900000 + 3600LL * 90000};
  for (const int64_t start : starts) {
    for (int i = 0; i < 25; ++i) {
      std::unique_ptr<MediaFrame, Releaser> frame(new MediaFrame());
      std::copy(data.begin(), data.end(), frame->Allocate(static_cast<uint32_t>(data.size())));
      frame->SetPts(start + i * 3600);
      frame->SetFlags(i % 5 == 0 ? 1 : 0);
      frame->SetStreamNum(0);
      recorder->onFrame(frame.get(), true);
    }
  }
  ASSERT_TRUE(recorder->close(&error)) << error;

  auto probe = start("ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries", "packet=pts", "-of", "csv=p=0",
                                 file});
  ASSERT_EQ(probe->waitExit(kExitWait), std::optional<int>(0)) << stderrOf(*probe);
  std::vector<int64_t> pts;
  for (const std::string& line : probe->lines()) {
    if (!line.empty()) pts.push_back(std::stoll(line));
  }
  // Every frame is there, each stretch right behind the one before.
  ASSERT_EQ(pts.size(), 75u);
  for (size_t i = 1; i < pts.size(); ++i) EXPECT_GT(pts[i], pts[i - 1]) << i;
  EXPECT_LT(pts.back() - pts.front(), 90000 * 5);
}

}  // namespace
