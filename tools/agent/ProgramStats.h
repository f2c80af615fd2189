#pragma once
// What one served program tells the agent's HTTP endpoints: its input's
// state, what came in per stream kind, its key frames (and the latest one,
// for a thumbnail), the plug-ins connected and, for an MPEG-TS input, the
// transport checks (TsChecks).
//
// Threads: the program's ingest thread writes the input's figures; its
// session threads count plug-ins; the HTTP threads read. The counters are
// atomics; mLock guards the texts, the key frame, the bit rate and mTs; the
// bit-rate window belongs to the ingest thread. mName, mInputs, mLive and
// mTsChecks are constant after construction.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/common/Mutex.h"

#include "TsChecks.h"

namespace tools {
namespace agent {

class ProgramStats {
 public:
  enum Kind { kVideo = 0, kAudio = 1 };

  // The latest video key frame as the ingest published it, for a picture.
  struct KeyPicture {
    std::shared_ptr<const std::vector<uint8_t>> message;  // the frame message
    size_t offset = 0, size = 0;                          // its data in it
    uint32_t codec = 0;                                   // the profile's codec word
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> extra;
    uint64_t serial = 0;  // one more for each key frame
  };

  struct Snapshot {
    std::string name, input;  // input: the one serving or tried, without credentials
    bool live = false;        // a shared ingest; else synthetic, or a source per connection
    bool up = false;
    size_t inputIndex = 0, inputs = 0;
    uint64_t reconnects = 0, errors = 0;
    std::string lastError;
    double lastErrorAgeS = -1;  // -1: none
    uint64_t frames[2] = {}, bytes[2] = {};
    double bitrate = 0;
    double keyInterval = -1, keyAgeS = -1;  // -1: not known yet
    int64_t plugins = 0;
    bool picture = false;
    std::optional<TsCounters> ts;  // an MPEG-TS input checked
  };

  // name: "PID-CID"; inputs: the primary and the backups, none for a
  // synthetic program. tsChecks: count the transport checks of TS inputs.
  ProgramStats(std::string name, std::vector<std::string> inputs, bool live, bool tsChecks);
  ProgramStats(const ProgramStats&) = delete;
  ProgramStats& operator=(const ProgramStats&) = delete;

  const std::string& name() const { return mName; }
  bool tsChecks() const { return mTsChecks; }

  // The ingest.
  void trying(size_t input);
  void inputUp(size_t input, bool transportStream);
  void inputDown(const std::string& error, int64_t nowNs);
  void received(Kind kind, uint32_t bytes, int64_t nowNs);
  void videoStream(uint32_t codec, uint32_t width, uint32_t height, std::vector<uint8_t> extra);
  void keyFrame(std::shared_ptr<const std::vector<uint8_t>> message, size_t offset, size_t size, int64_t pts90k,
                int64_t nowNs);
  void rawBytes(const uint8_t* data, size_t size, int64_t nowNs);

  // The sessions.
  void pluginJoined() { mPlugins.fetch_add(1, std::memory_order_relaxed); }
  void pluginLeft() { mPlugins.fetch_sub(1, std::memory_order_relaxed); }

  Snapshot snapshot(int64_t nowNs) const;
  // False when there is no key frame to show.
  bool keyPicture(KeyPicture* out) const;

 private:
  const std::string mName;
  const std::vector<std::string> mInputs;
  const bool mLive;
  const bool mTsChecks;

  std::atomic<bool> mUp{false};
  std::atomic<size_t> mInputIndex{0};
  std::atomic<uint64_t> mOpens{0}, mErrors{0};
  std::atomic<uint64_t> mFrames[2] = {}, mBytes[2] = {};
  std::atomic<int64_t> mLastPacketNs{0};
  std::atomic<int64_t> mPlugins{0};

  mutable Mutex<std::mutex> mLock;
  std::string mLastError GUARDED_BY(mLock);
  int64_t mLastErrorNs GUARDED_BY(mLock) = 0;
  KeyPicture mKey GUARDED_BY(mLock);
  int64_t mLastKeyNs GUARDED_BY(mLock) = 0;
  int64_t mLastKeyPts GUARDED_BY(mLock) = 0;
  double mKeyInterval GUARDED_BY(mLock) = -1;
  double mBitrate GUARDED_BY(mLock) = 0;
  int64_t mWindowStartNs = 0;  // ingest thread only
  uint64_t mWindowBytes = 0;   // ingest thread only
  bool mTsActive GUARDED_BY(mLock) = false;  // the input serving now is a checked TS
  TsChecks mTs GUARDED_BY(mLock);
  bool mTsEver GUARDED_BY(mLock) = false;
};

// The input as it may be shown: no user, password or query.
std::string publicInputName(const std::string& input);

}  // namespace agent
}  // namespace tools
