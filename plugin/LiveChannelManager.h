#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "channel/IReceiver4Impl.h"
#include "channel/LiveChannel.h"
#include "iptv/IReceiver.h"
#include "platform/common/BoostMutex.h"
#include "receiver/ProgramId.h"

namespace Pelvane {
namespace Ortolan {

class LiveReceiver;

// The process's single owner of live channels: one per program that at
// least one receiver plays. Holds the global parameters new channels are
// created with, and bounds the number of receivers.
//
// A channel whose agent link could not start (its threads refused, say by
// a process limit) is tried again about once a second while it has
// receivers, by one retry thread started at the first such failure.
//
// Lock order: a receiver's play lock, then mLock, then a channel's lock.
// A channel is destroyed only after mLock has been released.
class LiveChannelManager {
 public:
  LiveChannelManager();
  // Destroys the receivers the host left and every channel still held, so
  // no thread of the module outlives it.
  ~LiveChannelManager();

  LiveChannelManager(const LiveChannelManager&) = delete;
  LiveChannelManager& operator=(const LiveChannelManager&) = delete;

  void SetIp(std::string ip);
  void SetPayloadServerUrl(std::string url);
  void SetRegionId(int32_t regionId);
  int32_t GetRegionId();
  std::string GetIp();
  std::string GetPayloadServerUrl();

  // Null when the receiver limit is reached.
  LiveReceiver* CreateIReceiver4Instance();
  // Stops, releases and destroys a receiver this manager created; ignores
  // any other pointer, and a receiver already being destroyed.
  void DestroyReceiver(iptv::IReceiver4* receiver);

  void RequstChannel(boost::shared_ptr<IReceiver4Impl>& receiver);
  void ReleaseChannel(boost::shared_ptr<IReceiver4Impl>& receiver);

  static constexpr uint32_t kMaxReceivers = 1000;
  // How long destruction waits for delivery threads that end on their own.
  static constexpr uint32_t kThreadEndWaitMs = 5000;
  static constexpr uint32_t kLinkRetryMs = 1000;

 private:
  typedef std::map<ProgramId, boost::shared_ptr<LiveChannel>> ChannelMap;

  // Starts the retry thread unless it runs.
  void RetryLinksLater() REQUIRES(mLock);
  // The retry thread's body.
  void RetryLinks();

  ChannelMap mChannels GUARDED_BY(mLock);
  BoostMutex mLock;
  int32_t mRegionId GUARDED_BY(mLock);
  std::string mIp GUARDED_BY(mLock);
  std::string mPayloadServerUrl GUARDED_BY(mLock);
  const uint32_t mMaxReceivers;
  uint32_t mReceiverCount GUARDED_BY(mLock);
  // Created and not yet being destroyed.
  std::set<iptv::IReceiver4*> mLiveReceivers GUARDED_BY(mLock);
  boost::shared_ptr<boost::thread> mRetryThread GUARDED_BY(mLock);  // joined by the destructor
  boost::condition_variable mRetryWake;                              // used with mLock
  bool mRetryStop GUARDED_BY(mLock);
};

}  // namespace Ortolan
}  // namespace Pelvane
