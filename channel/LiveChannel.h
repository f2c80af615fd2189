#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "agent/IVirtualSNEntity.h"
#include "channel/FrameCache.h"
#include "channel/IChannelDataArrived.h"
#include "channel/IReceiver4Impl.h"
#include "platform/Export.h"
#include "receiver/ProgramId.h"

namespace Pelvane {
namespace Ortolan {

// The single live source of one program: keeps the latest valid profile,
// opens its gate at the first video key frame, caches the last key-frame
// groups and fans every profile and frame out to its receivers' queues.
// It never calls the host itself.
//
// Threads: host threads through the manager (membership, destruction) and
// the entity's receive thread (FrameArrived, ProgramArrived).
// Lock order: manager lock, then mLock, then a queue's lock; mStartLock
// after the manager lock or alone (the manager's link retries), never with
// mLock, and nothing else is taken while it is held.
class ORTOLAN_API LiveChannel : public IChannelDataArrived {
 public:
  LiveChannel(const ProgramId& program, const std::string& localIp, uint32_t regionId,
              const std::string& payloadUrl);
  ~LiveChannel() override;

  LiveChannel(const LiveChannel&) = delete;
  LiveChannel& operator=(const LiveChannel&) = delete;

  void AddReceiver(boost::shared_ptr<IReceiver4Impl>& receiver);
  void RemoveReceiver(boost::shared_ptr<IReceiver4Impl>& receiver);
  uint32_t GetReceiverCount();
  const ProgramId& GetProgramId() const;
  // Starts the agent link again when an earlier start failed (creating the
  // entity first if that had failed); nothing when it runs. True when it runs.
  bool EnsureStarted();
  // The same for the manager's retries, once a second: a failure is not
  // recorded again, a success is.
  bool RetryStart();
  bool IsLinkStarted();

  // Unlocked accessors; nothing in the module calls them.
  uint16_t GetVideoStreamNum() const;
  void SetVideoStreamNum(uint16_t streamNum);

  // Neither lets an exception out: the object is dropped with a record.
  void FrameArrived(iptv::IFrame* frame) override;
  void ProgramArrived(iptv::IProgram* profile) override;

  static constexpr uint32_t kFrameRecordInterval = 500;

 private:
  // A failure is recorded when `recordFailure`.
  void Start(bool recordFailure = true) REQUIRES(mStartLock);
  bool EnsureStartedLocked(bool recordFailure) REQUIRES(mStartLock);
  void TakeFrame(iptv::IFrame* frame);
  void TakeProgram(iptv::IProgram* profile);
  // One frame's wake-ups: the receivers whose threads must be woken once
  // mLock is released, so that a join never waits behind the wake-ups, kept
  // alive until every one has been woken. The list is used again once no
  // receiver holds it any more: a frame allocates none, and no delivery
  // thread frees one.
  struct WakeRound {
    boost::shared_ptr<WakeList> list;
    std::vector<boost::shared_ptr<IReceiver4Impl>> receivers;
  };
  // A round for the next frame, emptied, from mWakeRounds.
  WakeRound& NextWakeRound();
  // Caches the frame and queues it to every receiver, noting in `round` the
  // threads to wake.
  void FanOut(boost::shared_ptr<iptv::IFrame>& frame, const char* id, WakeRound& round) REQUIRES(mLock);
  // Sends the current profile and the cache to a receiver and makes it old;
  // while the cache awaits a key frame, the profile now and frames from the
  // next video key frame on.
  void Serve(boost::shared_ptr<IReceiver4Impl>& receiver, const char* name) REQUIRES(mLock);

  const ProgramId mProgramId;
  const std::string mProgramName;  // mProgramId as records print it
  // Kept to create the entity again when creating it failed.
  const std::string mLocalIp;
  const uint32_t mRegionId;
  const std::string mPayloadUrl;
  boost::shared_ptr<iptv::IProgram> mProfile GUARDED_BY(mLock);
  FrameCache mFrameCache GUARDED_BY(mLock);
  std::map<IReceiver4Impl*, boost::shared_ptr<IReceiver4Impl>> mReceivers GUARDED_BY(mLock);
  // Old receivers sent the profile while the cache awaited a key frame: they
  // get frames from that key frame on.
  std::set<IReceiver4Impl*> mKeyFrameWaiters GUARDED_BY(mLock);
  BoostMutex mLock;
  // Host threads and the manager's retry thread; never held together with mLock.
  BoostMutex mStartLock;
  boost::shared_ptr<IVirtualSNEntity> mEntity GUARDED_BY(mStartLock);  // reset in the destructor
  bool mLinkStarted GUARDED_BY(mStartLock);
  const uint32_t mFrameRecordInterval;
  uint32_t mFrameCounter;    // receive thread only
  bool mStarted;             // receive thread only; never returns to false
  uint16_t mVideoStreamNum;  // receive thread only; 0xFFFF: no video stream known
  // Rounds of the last frames; receive thread only.
  std::vector<WakeRound> mWakeRounds;
};

}  // namespace Ortolan
}  // namespace Pelvane
