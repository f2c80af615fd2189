#pragma once
// The checks the host makes on one receiver's flow, and its tallies.
//
// A flow must begin with a profile; its first frame must be a key frame of
// the video stream (the profile's first stream of main type 0 or 3). Frames
// whose data begins with the synthetic magic must be whole synthetic frames
// of the stream they say (SyntheticFrame.h); within one epoch, a stream's
// sequence numbers must increase: a gap counts as drops, a number that does
// not increase as a reorder. A new epoch starts when the agent starts a new
// flow (after a reconnection, announced by a new profile); a frame of an
// epoch left earlier is a reorder too. The first frame of the receiver's
// first epoch may have any number (it comes from the channel's cache);
// later epochs are seen from their beginning, so a stream that starts above
// 0 there lost frames. Media frames (no magic) are checked only for the
// profile and the key-frame start. A receiver passes when it got a profile
// and a frame and no check failed; drops do not fail it.
//
// Threads: played() runs on the host thread before play(); onProgram() and
// onFrame() run on the receiver's delivery thread, one call at a time; the
// tallies are atomics any thread may read meanwhile. The per-flow state
// (mStreams ... mRetired) is touched by the delivery thread only. failure()
// and passed() are for after the deliveries ended.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/SyntheticFrame.h"
#include "Histogram.h"
#include "iptv/IFrame.h"
#include "iptv/IProgram.h"
#include "platform/common/Mutex.h"

namespace tools {

class ReceiverCheck {
 public:
  // stamped: the frames carry their send time (CLOCK_MONOTONIC ns) in the
  // aux value. late: the receiver joins a running program and must start at
  // a frame from the channel's cache, which stamps can prove.
  ReceiverCheck(uint32_t requestId, bool stamped, bool late)
      : mRequestId(requestId), mStamped(stamped), mLate(late) {}

  ReceiverCheck(const ReceiverCheck&) = delete;
  ReceiverCheck& operator=(const ReceiverCheck&) = delete;

  uint32_t requestId() const { return mRequestId; }
  bool late() const { return mLate; }

  void played(int64_t nowNs) { mPlayedNs.store(nowNs, std::memory_order_release); }

  // Before play(): a gap in the video stream must end at a key frame, as
  // the plug-in's drop policy promises; else only drops are counted.
  void requireKeyAfterVideoGap() { mKeyAfterGap = true; }

  void onProgram(iptv::IProgram* profile, uint32_t requestId, int64_t /*nowNs*/) {
    checkRequestId(requestId);
    bump(mProfiles);
    mProfilePending = true;
    const std::vector<iptv::IMediaStream*>* streams = profile != nullptr ? profile->GetStreams() : nullptr;
    if (streams != nullptr) {
      for (const iptv::IMediaStream* stream : *streams) {
        if (stream != nullptr && (stream->GetMainType() == 0 || stream->GetMainType() == 3)) {
          mVideoStream = stream->GetStreamNum();
          return;
        }
      }
    }
    fail(mFlowErrors, "a profile without a video stream");
  }

  // True when the frame belongs to the video stream.
  bool onFrame(iptv::IFrame* frame, uint32_t requestId, int64_t nowNs) {
    checkRequestId(requestId);
    if (frame == nullptr) {
      fail(mFlowErrors, "a null frame");
      return false;
    }
    const uint32_t size = frame->GetSize();
    const uint8_t* data = frame->GetData();
    const uint32_t streamNum = frame->GetStreamNum();
    const bool key = (frame->GetFlags() & 1u) != 0;
    const int64_t aux = frame->GetAux64();
    const bool video = mVideoStream >= 0 && streamNum == static_cast<uint32_t>(mVideoStream);

    bump(mFrames);
    mBytes.store(mBytes.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
    // Frames from the channel's cache are as old as the cache; only those
    // sent after the play tell the delivery's latency.
    const int64_t played = mPlayedNs.load(std::memory_order_acquire);
    if (mStamped && aux > 0 && aux >= played && aux <= nowNs) mLatency.record(static_cast<uint64_t>(nowNs - aux));
    if (mProfilePending) {
      mProfilePending = false;
      bump(mFlows);
    }
    if (mGotFrame) {
      const int64_t gap = nowNs - mLastFrameNs;
      if (gap > mLongestGapNs.load(std::memory_order_relaxed)) mLongestGapNs.store(gap, std::memory_order_relaxed);
      if (gap > kLongGapNs) bump(mLongGaps);
    }
    mLastFrameNs = nowNs;

    if (!mGotFrame) {
      mGotFrame = true;
      if (played > 0) mZapNs.store(nowNs - played, std::memory_order_relaxed);
      if (mProfiles.load(std::memory_order_relaxed) == 0) {
        fail(mFlowErrors, "a frame before any profile");
      } else if (!video || !key) {
        fail(mFlowErrors, "the first frame is not a video key frame (stream " + std::to_string(streamNum) +
                              ", flags " + std::to_string(frame->GetFlags()) + ")");
      }
      if (mLate && mStamped && !(aux > 0 && aux < played)) {
        fail(mFlowErrors, "the first frame was sent after the play, so not from the channel's cache");
      }
      mSynthetic = data != nullptr && size >= 4 && getU32(data) == kSyntheticMagic;
    }

    const bool looksSynthetic = data != nullptr && size >= 4 && getU32(data) == kSyntheticMagic;
    if (!mSynthetic) {
      if (looksSynthetic) fail(mChecksumErrors, "a synthetic frame in a flow of media frames");
      return video;
    }
    SyntheticFrame synthetic;
    if (!readSyntheticFrame(data, size, synthetic)) {
      fail(mChecksumErrors, "frame data fails its checksum or pattern (stream " + std::to_string(streamNum) +
                                ", size " + std::to_string(size) + ")");
      return video;
    }
    if (synthetic.streamNum != streamNum) {
      fail(mChecksumErrors, "frame data of stream " + std::to_string(synthetic.streamNum) +
                                " in a frame of stream " + std::to_string(streamNum));
      return video;
    }
    checkOrder(synthetic, video && key);
    return video;
  }

  // Tallies; any thread.
  uint64_t profiles() const { return mProfiles.load(std::memory_order_relaxed); }
  uint64_t flows() const { return mFlows.load(std::memory_order_relaxed); }
  uint64_t frames() const { return mFrames.load(std::memory_order_relaxed); }
  uint64_t bytes() const { return mBytes.load(std::memory_order_relaxed); }
  uint64_t drops() const { return mDrops.load(std::memory_order_relaxed); }
  uint64_t reorders() const { return mReorders.load(std::memory_order_relaxed); }
  uint64_t checksumErrors() const { return mChecksumErrors.load(std::memory_order_relaxed); }
  uint64_t flowErrors() const { return mFlowErrors.load(std::memory_order_relaxed); }
  // Play to first frame; -1 before it.
  int64_t zapNs() const { return mZapNs.load(std::memory_order_relaxed); }
  // The longest time between two frames, and how many such times exceeded
  // kLongGapNs: an outage that no sequence number shows (the agent gone and
  // back starts a new flow).
  int64_t longestGapNs() const { return mLongestGapNs.load(std::memory_order_relaxed); }
  uint64_t longGaps() const { return mLongGaps.load(std::memory_order_relaxed); }
  static constexpr int64_t kLongGapNs = 1000000000;
  const Histogram& latency() const { return mLatency; }

  bool passed() const {
    return profiles() > 0 && frames() > 0 && reorders() == 0 && checksumErrors() == 0 && flowErrors() == 0;
  }

  // Why the receiver failed; empty when it passed.
  std::string failure() const {
    MutexLock hold(mFailureLock);
    if (!mFailure.empty()) return mFailure;
    if (profiles() == 0) return "no profile";
    if (frames() == 0) return "no frame";
    return std::string();
  }

 private:
  static constexpr size_t kRetiredEpochs = 32;

  struct StreamState {
    uint32_t stream;
    uint64_t lastSequence;
  };

  static void bump(std::atomic<uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  void fail(std::atomic<uint64_t>& counter, const std::string& why) {
    bump(counter);
    MutexLock hold(mFailureLock);
    if (mFailure.empty()) mFailure = why;
  }

  void checkRequestId(uint32_t requestId) {
    if (requestId != mRequestId) {
      fail(mFlowErrors, "request id " + std::to_string(requestId) + " instead of " + std::to_string(mRequestId));
    }
  }

  void checkOrder(const SyntheticFrame& frame, bool videoKey) {
    if (!mHasEpoch) {
      mHasEpoch = true;
      mEpoch = frame.epoch;
    } else if (frame.epoch != mEpoch) {
      for (size_t i = 0; i < mRetired.size(); ++i) {
        if (mRetired[i] == frame.epoch) {
          fail(mReorders, "a frame of epoch " + std::to_string(frame.epoch) + " after epoch " +
                              std::to_string(mEpoch) + " had begun");
          return;
        }
      }
      if (mRetired.size() == kRetiredEpochs) mRetired.erase(mRetired.begin());
      mRetired.push_back(mEpoch);
      mEpoch = frame.epoch;
      mStreams.clear();
      ++mEpochIndex;
    }
    for (StreamState& state : mStreams) {
      if (state.stream != frame.streamNum) continue;
      if (frame.sequence > state.lastSequence) {
        const bool gap = frame.sequence > state.lastSequence + 1;
        if (gap && mKeyAfterGap && mVideoStream >= 0 && frame.streamNum == static_cast<uint32_t>(mVideoStream) &&
            !videoKey) {
          fail(mFlowErrors, "video resumed after a gap at sequence " + std::to_string(frame.sequence) +
                                ", not a key frame");
        }
        addDrops(frame.sequence - state.lastSequence - 1);
        state.lastSequence = frame.sequence;
      } else {
        fail(mReorders, "stream " + std::to_string(frame.streamNum) + " epoch " + std::to_string(frame.epoch) +
                            ": sequence " + std::to_string(frame.sequence) + " after " +
                            std::to_string(state.lastSequence));
      }
      return;
    }
    // A later epoch is seen from its start: what came before this frame is lost.
    if (mEpochIndex > 0) addDrops(frame.sequence);
    mStreams.push_back({frame.streamNum, frame.sequence});
  }

  void addDrops(uint64_t n) {
    if (n > 0) mDrops.store(mDrops.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }

  // Constant after construction.
  const uint32_t mRequestId;
  const bool mStamped;
  const bool mLate;
  bool mKeyAfterGap = false;  // set before play(), then constant

  std::atomic<int64_t> mPlayedNs{0};  // written by played(), before play()

  // Written by the delivery thread only; read by any thread.
  std::atomic<uint64_t> mProfiles{0};
  std::atomic<uint64_t> mFlows{0};
  std::atomic<uint64_t> mFrames{0};
  std::atomic<uint64_t> mBytes{0};
  std::atomic<uint64_t> mDrops{0};
  std::atomic<uint64_t> mReorders{0};
  std::atomic<uint64_t> mChecksumErrors{0};
  std::atomic<uint64_t> mFlowErrors{0};
  std::atomic<int64_t> mZapNs{-1};
  std::atomic<int64_t> mLongestGapNs{0};
  std::atomic<uint64_t> mLongGaps{0};
  Histogram mLatency;

  // Delivery thread only.
  int32_t mVideoStream = -1;  // -1 until a profile names one
  bool mProfilePending = false;
  bool mGotFrame = false;
  int64_t mLastFrameNs = 0;
  bool mSynthetic = false;
  bool mHasEpoch = false;
  uint32_t mEpoch = 0;
  uint32_t mEpochIndex = 0;
  std::vector<StreamState> mStreams;  // of the current epoch
  std::vector<uint32_t> mRetired;     // epochs left, the latest kRetiredEpochs

  mutable Mutex<std::mutex> mFailureLock;
  std::string mFailure GUARDED_BY(mFailureLock);  // the first failed check
};

}  // namespace tools
