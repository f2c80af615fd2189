#include "plugin/LiveChannelManager.h"

#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "os/SystemInfo.h"
#include "platform/LogIds.h"
#include "platform/common/CountedLock.h"
#include "platform/log/Log.h"
#include "receiver/LiveReceiver.h"

namespace Pelvane {
namespace Ortolan {

namespace {
}  // namespace

LiveChannelManager::LiveChannelManager()
    : mRegionId(-1), mMaxReceivers(kMaxReceivers), mReceiverCount(0), mRetryStop(false) {}

LiveChannelManager::~LiveChannelManager() {
  boost::shared_ptr<boost::thread> retry;
  {
    CountedLock lock(mLock);
    mRetryStop = true;
    retry.swap(mRetryThread);
  }
  mRetryWake.notify_all();
  if (retry) retry->join();
  // Receivers the host left at unload run threads in our code: they go the
  // way destroyReceiver would take them, and their channels with them.
  std::set<iptv::IReceiver4*> leftover;
  {
    CountedLock lock(mLock);
    leftover.swap(mLiveReceivers);
  }
  for (iptv::IReceiver4* receiver : leftover) {
    std::unique_ptr<LiveReceiver> owned(dynamic_cast<LiveReceiver*>(receiver));
    owned->stop();
    owned->release();
  }
  ChannelMap channels;
  {
    CountedLock lock(mLock);
    channels.swap(mChannels);
  }
  channels.clear();
  // A receiver stopped from inside a callback leaves its thread to end on
  // its own, right after that callback returns; the code it runs must
  // still be here then.
  if (!IReceiver4Impl::WaitForThreads(kThreadEndWaitMs)) {
    Log::writeError(kPluginLogModule, kPluginCategory, "%s 仍有%d个异步回调线程没有退出",
                    "Pelvane::Ortolan::LiveChannelManager::~LiveChannelManager",
                    IReceiver4Impl::RunningThreads());
  }
}

void LiveChannelManager::SetIp(std::string ip) {
  CountedLock lock(mLock);
  mIp.swap(ip);
}

void LiveChannelManager::SetPayloadServerUrl(std::string url) {
  CountedLock lock(mLock);
  mPayloadServerUrl.swap(url);
}

void LiveChannelManager::SetRegionId(int32_t regionId) {
  CountedLock lock(mLock);
  mRegionId = regionId;
}

int32_t LiveChannelManager::GetRegionId() {
  CountedLock lock(mLock);
  return mRegionId;
}

std::string LiveChannelManager::GetIp() {
  CountedLock lock(mLock);
  return mIp;
}

std::string LiveChannelManager::GetPayloadServerUrl() {
  CountedLock lock(mLock);
  return mPayloadServerUrl;
}

LiveReceiver* LiveChannelManager::CreateIReceiver4Instance() {
  CountedLock lock(mLock);
  if (mReceiverCount >= mMaxReceivers) {
    Log::writeError(kPluginLogModule, kPluginCategory, "%s Receiver数量过多，超过 %d",
                    "Pelvane::Ortolan::LiveChannelManager::CreateIReceiver4Instance",
                    static_cast<int32_t>(mMaxReceivers));
    return nullptr;
  }
  std::unique_ptr<LiveReceiver> receiver(new LiveReceiver(this));
  mLiveReceivers.insert(receiver.get());
  ++mReceiverCount;
  // The host owns it from here until destroyReceiver.
  return receiver.release();
}

void LiveChannelManager::DestroyReceiver(iptv::IReceiver4* receiver) {
  {
    CountedLock lock(mLock);
    // Claiming it first makes a second destroy of the same pointer a no-op,
    // and keeps the down-cast away from objects that are not ours.
    if (mLiveReceivers.erase(receiver) == 0) return;
  }
  LiveReceiver* live = dynamic_cast<LiveReceiver*>(receiver);
  struct Uncount {
    LiveChannelManager* manager;
    ~Uncount() {
      CountedLock lock(manager->mLock);
      --manager->mReceiverCount;
    }
  } uncount{this};
  std::unique_ptr<LiveReceiver> owned(live);
  owned->stop();
  owned->release();
}

void LiveChannelManager::RequstChannel(boost::shared_ptr<IReceiver4Impl>& receiver) {
  Log::writeWarning(kPluginLogModule, kTimingCategory, "RequstChannel_begin:%d", Log::tick());
  CountedLock lock(mLock);
  const ProgramId& program = receiver->GetProgramId();
  ChannelMap::iterator found = mChannels.find(program);
  boost::shared_ptr<LiveChannel> channel;
  if (found == mChannels.end()) {
    Log::writeWarning(kPluginLogModule, kPluginCategory,
                      "%s 新建频道。program id %s regionId %d ip %s payloadServerUrl %s ",
                      "Pelvane::Ortolan::LiveChannelManager::RequstChannel",
                      program.ToRecordString().c_str(), mRegionId, mIp.c_str(), mPayloadServerUrl.c_str());
    channel = boost::make_shared<LiveChannel>(program, mIp, static_cast<uint32_t>(mRegionId),
                                              mPayloadServerUrl);
    mChannels.insert(std::make_pair(program, channel));
  } else {
    channel = found->second;
    // A link whose threads could not start is tried again by every play.
    channel->EnsureStarted();
  }
  if (!channel->IsLinkStarted()) RetryLinksLater();
  channel->AddReceiver(receiver);
  Log::writeWarning(kPluginLogModule, kTimingCategory, "AddReceiver_end:%d", Log::tick());
}

void LiveChannelManager::RetryLinksLater() {
  if (mRetryThread || mRetryStop) return;
  try {
    mRetryThread = boost::make_shared<boost::thread>([this] { RetryLinks(); });
  } catch (const std::exception& e) {
    // Under the same limit that stopped the link: the next play tries again.
    Log::writeError(kPluginLogModule, kPluginCategory, "%s 重试线程启动失败 %s",
                    "Pelvane::Ortolan::LiveChannelManager::RequstChannel", e.what());
  }
}

void LiveChannelManager::RetryLinks() {
  std::vector<boost::shared_ptr<LiveChannel>> pending;
  CountedLock lock(mLock);
  while (!mRetryStop) {
    mRetryWake.timed_wait(lock.native(), boost::posix_time::milliseconds(kLinkRetryMs));
    if (mRetryStop) break;
    for (const ChannelMap::value_type& entry : mChannels) {
      if (!entry.second->IsLinkStarted()) pending.push_back(entry.second);
    }
    if (pending.empty()) continue;
    // Started without mLock: a start may take a while, and plays go on.
    lock.unlock();
    for (const boost::shared_ptr<LiveChannel>& channel : pending) {
      try {
        channel->RetryStart();
      } catch (...) {
        // Tried again a second later.
      }
    }
    // A channel that lost its last receiver meanwhile goes here, outside mLock.
    pending.clear();
    lock.lock();
  }
}

void LiveChannelManager::ReleaseChannel(boost::shared_ptr<IReceiver4Impl>& receiver) {
  boost::shared_ptr<LiveChannel> channel;
  {
    CountedLock lock(mLock);
    ChannelMap::iterator found = mChannels.find(receiver->GetProgramId());
    if (found == mChannels.end()) return;
    channel = found->second;
    channel->RemoveReceiver(receiver);
    if (channel->GetReceiverCount() == 0) {
      Log::writeWarning(kPluginLogModule, kPluginCategory, "%s 删除频道。program id %s",
                        "Pelvane::Ortolan::LiveChannelManager::ReleaseChannel",
                        channel->GetProgramId().ToRecordString().c_str());
      mChannels.erase(found);
    }
  }
  // When erased, this was the last handle: the channel goes here, outside
  // the lock, and waits for its entity's threads.
  channel.reset();
}

}  // namespace Ortolan
}  // namespace Pelvane
