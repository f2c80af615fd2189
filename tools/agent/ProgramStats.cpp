/*
 * Collects one program's running figures and turns them into a consistent enough view for readers
 * on other threads. The ingest reports inputs going up and down, packets, key frames and raw
 * bytes; sessions only raise and lower the plug-in count. Simple counters are relaxed atomics, so
 * counting needs no lock, while the texts, key frame, rate and transport checks change under
 * mLock. snapshot() and keyPicture() return copies, so a reader holds nothing that the ingest may
 * change.
 */
#include "ProgramStats.h"

#include <algorithm>

namespace tools {
namespace agent {
namespace {

constexpr int64_t kRateWindowNs = 1000000000;
// Without a packet for this long the bit rate is 0, whatever the last window said.
constexpr int64_t kRateStaleNs = 2000000000;
// Key frames further apart than this are a gap in the source, not its interval.
constexpr int64_t kMaxKeyInterval90k = 60 * 90000;

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

std::string publicInputName(const std::string& input) {
  const size_t scheme = input.find("://");
  if (scheme == std::string::npos) {
    const size_t slash = input.find_last_of('/');
    return slash == std::string::npos ? input : input.substr(slash + 1);
  }
  std::string rest = input.substr(scheme + 3);
  rest = rest.substr(0, rest.find('?'));
  const size_t at = rest.find('@');
  const size_t firstSlash = rest.find('/');
  // An @ marks a user part only before the first slash; in host/a@b it belongs to the path and
  // stays.
  if (at != std::string::npos && (firstSlash == std::string::npos || at < firstSlash)) rest = rest.substr(at + 1);
  return input.substr(0, scheme + 3) + rest;
}

ProgramStats::ProgramStats(std::string name, std::vector<std::string> inputs, bool live, bool tsChecks)
    : mName(std::move(name)), mInputs(std::move(inputs)), mLive(live), mTsChecks(tsChecks) {}

// Moves the shown input only; the up state and the number of opens wait for inputUp().
void ProgramStats::trying(size_t input) { mInputIndex.store(input, std::memory_order_relaxed); }

void ProgramStats::inputUp(size_t input, bool transportStream) {
  mInputIndex.store(input, std::memory_order_relaxed);
  mOpens.fetch_add(1, std::memory_order_relaxed);
  MutexLock hold(mLock);
  mTsActive = transportStream && mTsChecks;
  if (mTsActive) {
    // Each checked input that comes up restarts the checks. mTsEver stays set from then on, so
    // snapshots still carry the counters after the input has gone down.
    mTs.restart();
    mTsEver = true;
  }
  mUp.store(true, std::memory_order_relaxed);
}

void ProgramStats::inputDown(const std::string& error, int64_t nowNs) {
  mUp.store(false, std::memory_order_relaxed);
  mErrors.fetch_add(1, std::memory_order_relaxed);
  MutexLock hold(mLock);
  mLastError = error;
  mLastErrorNs = nowNs;
  mTsActive = false;
}

void ProgramStats::received(Kind kind, uint32_t bytes, int64_t nowNs) {
  mFrames[kind].fetch_add(1, std::memory_order_relaxed);
  mBytes[kind].fetch_add(bytes, std::memory_order_relaxed);
  mLastPacketNs.store(nowNs, std::memory_order_relaxed);
  // A start of 0 means that no window has been opened yet.
  if (mWindowStartNs == 0) mWindowStartNs = nowNs;
  mWindowBytes += bytes;
  const int64_t elapsed = nowNs - mWindowStartNs;
  // Up to here no lock is taken; mLock is needed only when a window closes.
  if (elapsed < kRateWindowNs) return;
  {
    MutexLock hold(mLock);
    // Bytes times 8e9 over nanoseconds gives bits per second: 1250000 bytes in 1000000000 ns are
    // 10000000. The divisor is the true elapsed time, so a window that closes late is still
    // measured correctly.
    mBitrate = static_cast<double>(mWindowBytes) * 8e9 / static_cast<double>(elapsed);
  }
  mWindowStartNs = nowNs;
  mWindowBytes = 0;
}

void ProgramStats::videoStream(uint32_t codec, uint32_t width, uint32_t height, std::vector<uint8_t> extra) {
  MutexLock hold(mLock);
  mKey.codec = codec;
  mKey.width = width;
  mKey.height = height;
  mKey.extra = std::move(extra);
}

void ProgramStats::keyFrame(std::shared_ptr<const std::vector<uint8_t>> message, size_t offset, size_t size,
                            int64_t pts90k, int64_t nowNs) {
  MutexLock hold(mLock);
  // Key frames at 90000 and 270000 give 2 seconds. A timestamp that steps back, repeats or jumps
  // by a minute or more leaves the former interval, but still becomes the base for the next one.
  if (mLastKeyNs != 0 && pts90k > mLastKeyPts && pts90k - mLastKeyPts < kMaxKeyInterval90k) {
    mKeyInterval = static_cast<double>(pts90k - mLastKeyPts) / 90000.0;
  }
  mLastKeyPts = pts90k;
  mLastKeyNs = nowNs;
  // The message is shared, not copied; offset and size only mark the picture data within it.
  mKey.message = std::move(message);
  mKey.offset = offset;
  mKey.size = size;
  ++mKey.serial;
}

void ProgramStats::rawBytes(const uint8_t* data, size_t size, int64_t nowNs) {
  MutexLock hold(mLock);
  if (mTsActive) mTs.feed(data, size, nowNs);
}

// The atomics are read one by one, so figures may lie a moment apart; those under mLock belong
// together.
ProgramStats::Snapshot ProgramStats::snapshot(int64_t nowNs) const {
  Snapshot s;
  s.name = mName;
  s.live = mLive;
  s.inputs = mInputs.size();
  s.inputIndex = mInputIndex.load(std::memory_order_relaxed);
  // The index is held to the last input, so one past the end of the list cannot read outside it.
  s.input = mInputs.empty() ? "synthetic" : publicInputName(mInputs[std::min(s.inputIndex, mInputs.size() - 1)]);
  // A synthetic program, or one whose connections each read their own
  // file, is there whenever a plug-in asks.
  s.up = !mLive || mUp.load(std::memory_order_relaxed);
  const uint64_t opens = mOpens.load(std::memory_order_relaxed);
  // The first open is no reconnect: 3 opens count as 2. The test keeps 0 opens from wrapping
  // around.
  s.reconnects = opens > 0 ? opens - 1 : 0;
  s.errors = mErrors.load(std::memory_order_relaxed);
  for (int k = 0; k < 2; ++k) {
    s.frames[k] = mFrames[k].load(std::memory_order_relaxed);
    s.bytes[k] = mBytes[k].load(std::memory_order_relaxed);
  }
  s.plugins = std::max<int64_t>(0, mPlugins.load(std::memory_order_relaxed));
  const int64_t lastPacket = mLastPacketNs.load(std::memory_order_relaxed);
  MutexLock hold(mLock);
  s.lastError = mLastError;
  // Another thread may have noted the error after the caller read nowNs, so a negative age is
  // shown as 0.
  if (mLastErrorNs != 0) s.lastErrorAgeS = seconds(std::max<int64_t>(0, nowNs - mLastErrorNs));
  s.bitrate = lastPacket != 0 && nowNs - lastPacket < kRateStaleNs ? mBitrate : 0;
  s.keyInterval = mKeyInterval;
  if (mLastKeyNs != 0) s.keyAgeS = seconds(std::max<int64_t>(0, nowNs - mLastKeyNs));
  s.picture = mKey.message != nullptr;
  if (mTsEver) s.ts = mTs.counters();
  return s;
}

// The copy shares ownership of the message, so it stays usable after a newer key frame has
// replaced it here.
bool ProgramStats::keyPicture(KeyPicture* out) const {
  MutexLock hold(mLock);
  if (!mKey.message) return false;
  *out = mKey;
  return true;
}

}  // namespace agent
}  // namespace tools
