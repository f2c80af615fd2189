#pragma once
// Receiver 0's flow written to a file: a container (.ts, .mp4, .mkv) with
// the video and audio streams and their times, or the video frames' bytes
// alone (.h264, .264). Called on the receiver's delivery thread, closed after
// the deliveries ended.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "iptv/IFrame.h"
#include "iptv/IProgram.h"

namespace tools {

class Recorder {
 public:
  // Why the file name will not do (its extension), or empty.
  static std::string checkName(const std::string& path);
  // Null, with the reason in *error, when the file cannot be made. Frames
  // more than seconds after the first key frame are left out (0: none).
  static std::unique_ptr<Recorder> open(const std::string& path, double seconds, std::string* error);
  virtual ~Recorder() = default;

  virtual void onProgram(iptv::IProgram* profile) = 0;
  virtual void onFrame(iptv::IFrame* frame, bool video) = 0;
  // False, with the first failure in *error, when the file is not whole.
  virtual bool close(std::string* error) = 0;
};

// The video frames' bytes one after the other.
class RawRecorder : public Recorder {
 public:
  RawRecorder(std::FILE* file, double seconds) : mFile(file), mLimit(static_cast<int64_t>(seconds * 90000)) {}
  ~RawRecorder() override {
    std::string ignored;
    close(&ignored);
  }

  void onProgram(iptv::IProgram*) override {}
  void onFrame(iptv::IFrame* frame, bool video) override {
    if (mFile == nullptr || !video || frame->GetData() == nullptr || frame->GetSize() == 0) return;
    const bool key = (frame->GetFlags() & 1u) != 0;
    if (!mStarted) {
      if (!key) return;
      mStarted = true;
      mOrigin = frame->GetPts();
    }
    if (mLimit > 0 && frame->GetPts() - mOrigin >= mLimit) return;
    if (std::fwrite(frame->GetData(), 1, frame->GetSize(), mFile) != frame->GetSize()) mFailed = true;
  }
  bool close(std::string* error) override {
    if (mFile != nullptr && std::fclose(mFile) != 0) mFailed = true;
    mFile = nullptr;
    if (mFailed) *error = "a write failed";
    return !mFailed;
  }

 private:
  std::FILE* mFile;  // the delivery thread's until close()
  const int64_t mLimit;
  bool mStarted = false;
  int64_t mOrigin = 0;
  bool mFailed = false;
};

inline bool endsWith(const std::string& text, const char* tail) {
  const std::string t(tail);
  return text.size() > t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

inline bool isRawName(const std::string& path) { return endsWith(path, ".h264") || endsWith(path, ".264"); }

}  // namespace tools
