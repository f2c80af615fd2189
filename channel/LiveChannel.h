#pragma once

#include <cstdint>
#include <map>
#include <string>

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
// Lock order: manager lock, then mLock, then a queue's lock.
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

  // Unlocked accessors; nothing in the module calls them.
  uint16_t GetVideoStreamNum() const;
  void SetVideoStreamNum(uint16_t streamNum);

  void FrameArrived(iptv::IFrame* frame) override;
  void ProgramArrived(iptv::IProgram* profile) override;

  static constexpr uint32_t kFrameRecordInterval = 500;

 private:
  void Start();
  void Stop();
  // Sends the current profile and the cache to a receiver and makes it old.
  void Serve(boost::shared_ptr<IReceiver4Impl>& receiver);

  const ProgramId mProgramId;
  boost::shared_ptr<iptv::IProgram> mProfile;  // guarded by mLock
  FrameCache mFrameCache;                      // guarded by mLock
  std::map<IReceiver4Impl*, boost::shared_ptr<IReceiver4Impl>> mReceivers;  // guarded by mLock
  boost::mutex mLock;
  boost::shared_ptr<IVirtualSNEntity> mEntity;  // set in the constructor, reset in the destructor
  const uint32_t mFrameRecordInterval;
  uint32_t mFrameCounter;    // receive thread only
  bool mStarted;             // receive thread only; never returns to false
  uint16_t mVideoStreamNum;  // receive thread only; 0xFFFF: no video stream known
};

}  // namespace Ortolan
}  // namespace Pelvane
