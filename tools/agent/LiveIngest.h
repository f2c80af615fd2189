#pragma once
// One program's live ingest, on a thread of its own: opens the input when
// the program starts and keeps it open whether or not anyone is connected,
// turns its packets into frame messages once and publishes them to the
// program's LiveFlow. On loss it retries with backoff (0.5 s doubling to
// 30 s, with jitter), moves on to the next backup after a failed retry, and
// while on a backup keeps probing the primary to go back to it. Time stamps
// stay monotonic across restarts, switches and jumps of the source.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "LiveFlow.h"
#include "LiveInput.h"
#include "ProgramStats.h"

namespace tools {
namespace agent {

class FramePool;

struct IngestSettings {
  std::string displayName;
  std::vector<std::string> inputs;  // the primary first, then the backups
  std::optional<int> tsProgram;
  bool loop = false;                // files: from the start again at the end
  int64_t timeoutNs = 5000000000;
  bool stamp = false;               // aux value: the steady clock at ingest
  std::shared_ptr<ProgramStats> stats;  // what the HTTP endpoints tell; may be null
};

// start() and stop() are called by one owner thread; the rest runs on the
// ingest thread, and on the probe thread while a backup serves.
// mSettings, mFlow and mPool are constant after construction; mMutex guards
// mFlags, mProbed and the sleeps; the time-stamp and profile state belongs
// to the ingest thread.
class LiveIngest {
 public:
  static constexpr int64_t kFirstDelayNs = 500000000;
  static constexpr int64_t kMaxDelayNs = 30000000000;

  LiveIngest(IngestSettings settings, std::shared_ptr<LiveFlow> flow);
  // Stops and joins.
  ~LiveIngest();
  LiveIngest(const LiveIngest&) = delete;
  LiveIngest& operator=(const LiveIngest&) = delete;

  void start();
  // Ends every open, probe, read and sleep within a second; stop() also
  // waits for that, and closes the flow.
  void requestStop();
  void stop();

 private:
  enum class End { kLost, kEnded, kStopped, kPrimaryBack };
  using Flag = std::shared_ptr<std::atomic<bool>>;

  void run();
  End serve(LiveInput& input, size_t source, std::string* why);
  // A new stop flag for one open; set already when the ingest stops.
  Flag newFlag();
  // False when the ingest stopped meanwhile.
  bool sleepFor(int64_t ns);
  int64_t jittered(int64_t delayNs);
  // Publishes the profile of input's streams when it differs from the last.
  void publishProfile(const LiveInput& input, const std::string& source);
  void publishFrame(const MediaPacket& packet, uint32_t videoIndex);
  // A video key frame whose parameter sets differ from the profile's: a new
  // profile first.
  void checkParameterSets(const MediaPacket& packet, const std::string& source);
  // The profile's video stream, to the stats.
  void tellVideoStream();
  void startProbe(const std::string& primary);
  void endProbe();

  const IngestSettings mSettings;
  const std::shared_ptr<LiveFlow> mFlow;
  const std::shared_ptr<FramePool> mPool;  // the buffers of the frame messages
  std::thread mThread;
  std::atomic<bool> mStop{false};
  Mutex<std::mutex> mMutex;
  std::condition_variable mWake;
  std::vector<std::weak_ptr<std::atomic<bool>>> mFlags GUARDED_BY(mMutex);
  std::unique_ptr<LiveInput> mProbed GUARDED_BY(mMutex);  // the primary, opened by the probe
  std::thread mProbe;
  Flag mProbeFlag;
  std::atomic<uint32_t> mRandom{0};  // the jitter's counter, both threads

  // Ingest thread only.
  std::vector<MediaStreamInfo> mStreams;  // of the last profile published
  bool mHaveProfile = false;
  bool mRebase = true;       // the next packet starts a new stretch of time
  bool mWaitKey = true;      // frames wait for a video key frame
  bool mHaveLast = false;
  int64_t mOffset = 0;       // added to the input's times
  int64_t mLastOut = 0;      // the latest decoding time sent, any stream
  std::map<uint32_t, int64_t> mLastStream;  // per stream
  int64_t mPaceOrigin = 0;   // monotonicNs() for mPaceFirst
  int64_t mPaceFirst = 0;
  bool mPacing = false;
  bool mWarnedLarge = false;
  uint64_t mFramesThisInput = 0;
};

}  // namespace agent
}  // namespace tools
