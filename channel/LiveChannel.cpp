/*
 * Joins one upstream entity, which calls in with profiles and frames, to the receivers attached to
 * a channel. A profile replaces the stored one and goes to receivers already served; a frame
 * enters the frame cache and is then queued to receivers as shares of one handle, so nothing is
 * copied per receiver. A receiver joining late gets the stored profile, then the cached frames,
 * then live ones. mLock covers the profile, cache, receiver map and key frame waiters; mStartLock
 * covers creating and starting the entity once the object is built. Sleeping delivery threads are
 * woken for a live frame only after mLock is released.
 */
#include "channel/LiveChannel.h"

#include <exception>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "channel/Deleters.h"
#include "channel/VideoStream.h"
#include "os/SystemInfo.h"
#include "platform/LogIds.h"
#include "platform/common/CountedLock.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

namespace {
const char kFrameName[] = "Pelvane::Ortolan::LiveChannel::FrameArrived";
const char kProgramName[] = "Pelvane::Ortolan::LiveChannel::ProgramArrived";
const char kStartName[] = "Pelvane::Ortolan::LiveChannel::Start";

}  // namespace

// A link that does not start does not fail the construction: mLinkStarted stays false, and
// EnsureStarted or RetryStart tries again later on the same object.
LiveChannel::LiveChannel(const ProgramId& program, const std::string& localIp,
                         uint32_t regionId, const std::string& payloadUrl)
    : mProgramId(program),
      mProgramName(program.ToRecordString()),
      mLocalIp(localIp),
      mRegionId(regionId),
      mPayloadUrl(payloadUrl),
      mEntity(createVirtualSNEntity(localIp, program, regionId, payloadUrl, this),
              IVirtualSNEntityDeleter()),
      mLinkStarted(false),
      mFrameRecordInterval(kFrameRecordInterval),
      mFrameCounter(0),
      mStarted(false),
      mVideoStreamNum(kNoVideoStream) {
  Log::writeWarning(kPluginLogModule, kPluginCategory,
                    "%s 创建IVirtualSNEntity。program id %s localIp %s RegionalID %d payLoadUrl %s",
                    "Pelvane::Ortolan::LiveChannel::LiveChannel", mProgramName.c_str(),
                    localIp.c_str(), static_cast<int32_t>(regionId), payloadUrl.c_str());
  // Every member is ready: the entity may call in as soon as it runs.
  CountedLock lock(mStartLock);
  Start();
}

LiveChannel::~LiveChannel() {
  // Null when createVirtualSNEntity returned nothing and no later attempt replaced it. Otherwise
  // stop() is called whether or not the link ever started.
  if (!mEntity) return;
  // After stop() the entity makes no further call in, so the members can go
  // without the lock.
  mEntity->stop();
  mEntity.reset();
  Log::writeWarning(kPluginLogModule, kPluginCategory, "%s 停止频道成功。program id %s ",
                    "Pelvane::Ortolan::LiveChannel::Stop", mProgramName.c_str());
}

// Called with mStartLock held, since it writes mLinkStarted. Success is always logged; a failure
// is logged only when recordFailure is true, so a repeated retry does not fill the log with the
// same message.
void LiveChannel::Start(bool recordFailure) {
  mLinkStarted = mEntity && mEntity->start();
  const char* const id = mProgramName.c_str();
  if (!mLinkStarted && !recordFailure) return;
  Log::writeWarning(kPluginLogModule, kPluginCategory,
                    mLinkStarted ? "%s 启动频道成功。program id %s " : "%s 启动频道失败。program id %s ",
                    kStartName, id);
  if (mLinkStarted) return;
  // Without an entity there is nobody to ask for the reason, so a failed creation is reported with
  // the system's out-of-memory number.
  const IVirtualSNEntity::StartFailure why =
      mEntity ? mEntity->lastStartFailure()
              : IVirtualSNEntity::StartFailure{"IVirtualSNEntity创建失败", os::outOfMemoryError()};
  Log::writeWarning(kPluginLogModule, kPluginCategory,
                    "%s 频道未连接：%s，错误号：%d，每秒重试一次。program id %s ", kStartName,
                    why.what, static_cast<int32_t>(why.error), id);
}

bool LiveChannel::EnsureStarted() {
  CountedLock lock(mStartLock);
  return EnsureStartedLocked(true);
}

// Differs from EnsureStarted only in keeping a failure out of the log. Both return true at once
// when the link is already up.
bool LiveChannel::RetryStart() {
  CountedLock lock(mStartLock);
  return EnsureStartedLocked(false);
}

bool LiveChannel::IsLinkStarted() {
  CountedLock lock(mStartLock);
  return mLinkStarted;
}

bool LiveChannel::EnsureStartedLocked(bool recordFailure) {
  if (mLinkStarted) return true;
  // Only a missing entity is created anew. One that exists but failed to start is kept, and Start
  // simply calls its start() again.
  if (!mEntity) {
    mEntity.reset(createVirtualSNEntity(mLocalIp, mProgramId, mRegionId, mPayloadUrl, this),
                  IVirtualSNEntityDeleter());
  }
  Start(recordFailure);
  return mLinkStarted;
}

// Brings a new receiver up to date; both callers hold mLock. The steps are in order: profile, then
// cached frames or a place among the key frame waiters, then SetOld.
void LiveChannel::Serve(boost::shared_ptr<IReceiver4Impl>& receiver, const char* name) {
  Log::writeWarning(kPluginLogModule, kTimingCategory, "post_Program_begin:%d", Log::tick());
  // Queued ahead of the frames it describes. This push wakes a sleeping delivery thread by itself,
  // without a wake round.
  receiver->ProgramArrived(mProfile);
  Log::writeWarning(kPluginLogModule, kTimingCategory, "post_Program_end:%d", Log::tick());
  if (mFrameCache.AwaitingKeyFrame()) {
    // Old from now on, so later profiles reach it too; its frames start at
    // the key frame that restarts the cache.
    Log::writeWarning(kPluginLogModule, kPluginCategory,
                      "%s 帧缓存等待视频关键帧，已向新用户发送profile，从下一个视频关键帧开始发送。"
                      "program id %s request id %d ",
                      name, mProgramName.c_str(),
                      static_cast<int32_t>(receiver->GetRequestId()));
    mKeyFrameWaiters.insert(receiver.get());
  } else {
    mFrameCache.GetFrames(receiver);
  }
  Log::writeWarning(kPluginLogModule, kTimingCategory, "post_cache_frames_end:%d", Log::tick());
  // Last on purpose: if a step above throws, the receiver is still new, and the next frame fanned
  // out serves it again from the profile on.
  receiver->SetOld();
}

void LiveChannel::AddReceiver(boost::shared_ptr<IReceiver4Impl>& receiver) {
  const char* const name = "Pelvane::Ortolan::LiveChannel::AddReceiver";
  CountedLock lock(mLock);
  // Registered before the profile is checked. With no profile yet, the receiver stays new, and
  // FanOut serves it with the first frame that gets that far.
  mReceivers.insert(std::make_pair(receiver.get(), receiver));
  const int32_t requestId = static_cast<int32_t>(receiver->GetRequestId());
  if (!mProfile) {
    Log::writeWarning(kPluginLogModule, kPluginCategory,
                      "%s profile为空，暂时无法向新用户发送profile。program id %s request id %d ",
                      name, mProgramName.c_str(), requestId);
    return;
  }
  Log::writeWarning(kPluginLogModule, kPluginCategory,
                    "%s 准备向新用户发送profile。program id %s request id %d ", name,
                    mProgramName.c_str(), requestId);
  // Still under mLock, so no live frame can be fanned out between the cached frames and the
  // receiver becoming old: it neither misses a frame nor gets one twice.
  Serve(receiver, name);
}

void LiveChannel::RemoveReceiver(boost::shared_ptr<IReceiver4Impl>& receiver) {
  CountedLock lock(mLock);
  mReceivers.erase(receiver.get());
  // The keys are plain addresses. One left behind could match a later receiver allocated at the
  // same place and hold its frames back.
  mKeyFrameWaiters.erase(receiver.get());
}

uint32_t LiveChannel::GetReceiverCount() {
  CountedLock lock(mLock);
  return static_cast<uint32_t>(mReceivers.size());
}

const ProgramId& LiveChannel::GetProgramId() const { return mProgramId; }

uint16_t LiveChannel::GetVideoStreamNum() const { return mVideoStreamNum; }
// Changes only the number that TakeFrame's start check compares with; the frame cache is given its
// number in TakeProgram.
void LiveChannel::SetVideoStreamNum(uint16_t streamNum) { mVideoStreamNum = streamNum; }

// An exception here would end the receive thread, or the host with it: the
// object is dropped (its owner releases it during unwinding) and the next
// one is handled as usual.
void LiveChannel::ProgramArrived(iptv::IProgram* profile) {
  try {
    TakeProgram(profile);
  } catch (const std::exception& e) {
    Log::writeError(kPluginLogModule, kPluginCategory,
                    "%s 处理profile时发生异常：%s，丢弃该profile。program id %s ", kProgramName,
                    e.what(), mProgramName.c_str());
  } catch (...) {
    Log::writeError(kPluginLogModule, kPluginCategory,
                    "%s 处理profile时发生异常：%s，丢弃该profile。program id %s ", kProgramName,
                    "unknown", mProgramName.c_str());
  }
}

void LiveChannel::FrameArrived(iptv::IFrame* frame) {
  try {
    TakeFrame(frame);
  } catch (const std::exception& e) {
    Log::writeError(kPluginLogModule, kPluginCategory,
                    "%s 处理frame时发生异常：%s，丢弃该frame。program id %s ", kFrameName, e.what(),
                    mProgramName.c_str());
  } catch (...) {
    Log::writeError(kPluginLogModule, kPluginCategory,
                    "%s 处理frame时发生异常：%s，丢弃该frame。program id %s ", kFrameName, "unknown",
                    mProgramName.c_str());
  }
}

// Takes ownership of the profile at once, so the early returns release it. A profile without a
// stream list or a video stream is dropped whole, and the previous profile and stream number stay
// in force.
void LiveChannel::TakeProgram(iptv::IProgram* raw) {
  std::unique_ptr<iptv::IProgram, IProgramDeleter> profile(raw);
  const char* const id = mProgramName.c_str();
  Log::writeWarning(kPluginLogModule, kPluginCategory, "%s 收到profile。program id %s ",
                    kProgramName, id);
  std::vector<iptv::IMediaStream*>* streams = profile->GetStreams();
  if (streams == nullptr) {
    Log::writeError(kPluginLogModule, kPluginCategory, "%s 收到profile无效。program id %s ",
                    kProgramName, id);
    return;
  }
  const uint16_t candidate = VideoStreamOf(streams);
  if (candidate == kNoVideoStream) {
    Log::writeError(kPluginLogModule, kPluginCategory,
                    "%s 收到profile无效,没有找到视频流号。program id %s ", kProgramName, id);
    return;
  }
  // Allocated before anything changes, so a failure leaves the channel as it was.
  boost::shared_ptr<iptv::IProgram> handle(std::move(profile));
  mVideoStreamNum = candidate;

  CountedLock lock(mLock);
  mFrameCache.SetVideoStreamNum(candidate);
  // The swap leaves the previous profile in handle, which was declared before the lock and so is
  // destroyed after it: if this was the last share, the release runs with mLock free.
  mProfile.swap(handle);
  for (auto& entry : mReceivers) {
    boost::shared_ptr<IReceiver4Impl>& receiver = entry.second;
    // A new receiver gets the profile from Serve at the next frame fanned out; sending it here as
    // well would deliver it twice.
    if (receiver->IsNew()) continue;
    Log::writeWarning(kPluginLogModule, kPluginCategory,
                      "%s 向旧用户发送profile。program id %s request id %d ", kProgramName, id,
                      static_cast<int32_t>(receiver->GetRequestId()));
    receiver->ProgramArrived(mProfile);
  }
}

// Owns the frame from the first line, so each early return releases it. The wake rounds are picked
// and used outside mLock, so two calls must not overlap on one channel.
void LiveChannel::TakeFrame(iptv::IFrame* raw) {
  std::unique_ptr<iptv::IFrame, IFrameDeleter> frame(raw);
  const char* const id = mProgramName.c_str();
  Log::writeDebug(kPluginLogModule, kTimingCategory, "frame_arrived:%d", Log::tick());
  const uint32_t size = frame->GetSize();
  Log::writeDebug(kPluginLogModule, kReceiverCategory, "%s 收到回调frame的长度为 size:%d",
                  kFrameName, static_cast<int32_t>(size));
  // Only logged: a short frame goes on like any other.
  if (size <= 2) {
    Log::writeError(kPluginLogModule, kReceiverCategory, "%s 收到回调frame长度小于等于2 size:%d ",
                    kFrameName, static_cast<int32_t>(size));
  }
  if (!mStarted) {
    if (mVideoStreamNum == kNoVideoStream) {
      Log::writeError(kPluginLogModule, kPluginCategory,
                      "%s 在收到profile之前收到帧 pts=0x%I64x program id %s", kFrameName,
                      frame->GetPts(), id);
      return;
    }
    // Until the first video key frame, frames of all streams are dropped. With video stream 1, a
    // frame of stream 2 is dropped, and so is one of stream 1 with flags 4 (4 & 1 = 0); stream 1
    // with flags 5 (5 & 1 = 1) opens the channel. Nothing here closes it again, so a later profile
    // does not repeat the wait.
    if (frame->GetStreamNum() != static_cast<uint32_t>(mVideoStreamNum) ||
        (frame->GetFlags() & 1u) == 0) {
      return;
    }
    mStarted = true;
  }
  // With an interval of N, the first record comes at frame N + 1 after the start and then one
  // every N frames, because the counter goes back to 0 and is raised to 1 by the same frame.
  if (mFrameCounter >= mFrameRecordInterval) {
    mFrameCounter = 0;
    Log::writeDebug(kPluginLogModule, kPluginCategory, "%s 收到帧 pts=0x%I64x program id %s",
                    kFrameName, frame->GetPts(), id);
  }
  ++mFrameCounter;

  // The unique handle keeps the frame if this allocation fails.
  boost::shared_ptr<iptv::IFrame> handle(std::move(frame));

  WakeRound& round = NextWakeRound();
  // Woken after the lock is released, so a join never waits behind them;
  // the woken threads help. The shares keep a receiver removed meanwhile
  // alive until it has been woken. Not waited for: a helper still busy with
  // its wake-ups leaves the round to a later frame.
  auto wake = [&round] {
    // Holds just the receivers whose QueueFrame asked for a wake-up. The list is filled completely
    // and sealed before the first wake, as the woken threads work on the same list.
    for (const boost::shared_ptr<IReceiver4Impl>& receiver : round.receivers) round.list->Add(receiver.get());
    round.list->Seal();
    round.list->Wake(round.receivers.size());
  };
  try {
    CountedLock lock(mLock);
    // Room for every receiver first, so that noting one cannot fail.
    round.receivers.reserve(mReceivers.size());
    round.list->Reserve(mReceivers.size());
    FanOut(handle, id, round);
  } catch (...) {
    // A receiver queued its wake-up before the failure waits for it.
    wake();
    throw;
  }
  wake();
}

// Finds a round that nobody uses any more, or adds one. A round is free when its wake-ups are
// finished and the channel holds the only share of its list, since a woken receiver keeps a share
// until it has helped.
LiveChannel::WakeRound& LiveChannel::NextWakeRound() {
  // The size stands for "none found", as no index can equal it.
  size_t reuse = mWakeRounds.size();
  for (size_t i = 0; i < mWakeRounds.size(); ++i) {
    WakeRound& round = mWakeRounds[i];
    if (!round.list->Finished()) continue;
    // Done for each finished round, not just the one reused, so that an idle round does not keep
    // removed receivers alive.
    round.receivers.clear();
    // The count is read with acquire ordering: the last receiver that let
    // the list go has finished with it.
    if (reuse == mWakeRounds.size() && round.list.use_count() == 1) reuse = i;
  }
  if (reuse == mWakeRounds.size()) {
    boost::shared_ptr<WakeList> list = boost::make_shared<WakeList>();
    // Reached only when all rounds are busy: if helpers still hold two rounds when a frame
    // arrives, a third is added. Nothing here removes rounds, so their number stays at the highest
    // overlap seen.
    mWakeRounds.push_back(WakeRound{list, {}});
  } else {
    mWakeRounds[reuse].list->Reset();
  }
  return mWakeRounds[reuse];
}

// Runs under mLock. The frame enters the cache first, then each receiver falls into one case: a
// new one is served from the cache, a waiter is passed over until the cache restarts, any other
// gets the frame directly. QueueFrame returns true only for a sleeping delivery thread, so with
// five old receivers of which two sleep, all five queue the frame and two enter the round.
void LiveChannel::FanOut(boost::shared_ptr<iptv::IFrame>& handle, const char* id, WakeRound& round) {
  const FrameCache::Drop drop = mFrameCache.AddFrame(handle);
  // A drop shortens only what a later Serve can send. Frames already queued to receivers are held
  // by shares of their own.
  if (drop.groups != 0) {
    Log::writeWarning(kPluginLogModule, kPluginCategory,
                      "%s 帧缓存超过上限(%u帧或%I64u字节)，丢弃最旧的%u个关键帧组(%u帧，%I64u字节)。"
                      "program id %s",
                      kFrameName, static_cast<uint32_t>(FrameCache::kMaxFrames),
                      static_cast<uint64_t>(FrameCache::kMaxBytes), drop.groups, drop.frames,
                      drop.bytes, id);
  }
  if (drop.currentGroup) {
    Log::writeError(kPluginLogModule, kPluginCategory,
                    "%s 帧缓存超过上限(%u帧或%I64u字节)，当前关键帧组单独超过上限，丢弃当前关键帧组，"
                    "从下一个视频关键帧重新缓存，新用户先收到profile。program id %s",
                    kFrameName, static_cast<uint32_t>(FrameCache::kMaxFrames),
                    static_cast<uint64_t>(FrameCache::kMaxBytes), id);
  }
  const bool servable = !mFrameCache.AwaitingKeyFrame();
  for (auto& entry : mReceivers) {
    boost::shared_ptr<IReceiver4Impl>& receiver = entry.second;
    if (receiver->IsNew()) {
      Log::writeWarning(kPluginLogModule, kPluginCategory,
                        "%s 新用户发送profile。program id %s request id %d ", kFrameName, id,
                        static_cast<int32_t>(receiver->GetRequestId()));
      // The current frame reaches it as the last frame of the cache.
      Serve(receiver, kFrameName);
    } else if (!mKeyFrameWaiters.empty() && mKeyFrameWaiters.count(receiver.get()) != 0) {
      // Servable again means this is the key frame that restarted the cache.
      if (!servable) continue;
      // It already has the profile from Serve, so this key frame can be its first frame. From the
      // next frame on it is treated like any other old receiver.
      mKeyFrameWaiters.erase(receiver.get());
      if (receiver->QueueFrame(handle, round.list)) round.receivers.push_back(receiver);
    } else if (receiver->QueueFrame(handle, round.list)) {
      round.receivers.push_back(receiver);
    }
  }
}

}  // namespace Ortolan
}  // namespace Pelvane
