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

  // Under mLock: starts the retry thread unless it runs.
  void RetryLinksLater();
  // The retry thread's body.
  void RetryLinks();

  ChannelMap mChannels;  // guarded by mLock
  boost::mutex mLock;
  int32_t mRegionId;               // guarded by mLock
  std::string mIp;                 // guarded by mLock
  std::string mPayloadServerUrl;   // guarded by mLock
  const uint32_t mMaxReceivers;
  uint32_t mReceiverCount;                // guarded by mLock
  // Created and not yet being destroyed; guarded by mLock.
  std::set<iptv::IReceiver4*> mLiveReceivers;
  boost::shared_ptr<boost::thread> mRetryThread;  // guarded by mLock; joined by the destructor
  boost::condition_variable mRetryWake;            // used with mLock
  bool mRetryStop;                                 // guarded by mLock
};

}  // namespace Ortolan
}  // namespace Pelvane
