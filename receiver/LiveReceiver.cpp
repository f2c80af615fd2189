#include "receiver/LiveReceiver.h"

#include <exception>
#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "os/SystemInfo.h"
#include "platform/common/CountedLock.h"
#include "plugin/LiveChannelManager.h"
#include "platform/LogIds.h"
#include "platform/log/Log.h"

namespace Pelvane {
namespace Ortolan {

namespace {
const char kPlayName[] = "Pelvane::Ortolan::LiveReceiver::play";
const char kStopName[] = "Pelvane::Ortolan::LiveReceiver::stop";
const char kReleaseName[] = "Pelvane::Ortolan::LiveReceiver::release";
const char kSetCallbackName[] = "Pelvane::Ortolan::LiveReceiver::setcallback";
const char kUnknownError[] = "%s 出现未知错误 ";

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }
}  // namespace

LiveReceiver::LiveReceiver(LiveChannelManager* manager)
    : mManager(manager),
      mRequestId(0xFFFFFFFFu),
      mPlaying(false),
      mCallBackPtr(nullptr),
      mSlot(boost::make_shared<CallBackSlot>()) {}

LiveReceiver::~LiveReceiver() = default;

int32_t LiveReceiver::setcallback(int32_t, iptv::IReceiverCallback* callback) {
  // Nothing thrown reaches the host: a failure (out of memory) is a result,
  // and the receiver keeps the callback it had.
  try {
    CallBackFlag flag = boost::make_shared<std::atomic<bool>>(false);
    // Should the handle's bookkeeping fail, the deleter has already set the flag.
    boost::shared_ptr<iptv::IReceiverCallback> handle(callback, CallBackDeleter{flag});
    CountedLock lock(mCallBackMutex);
    mCallBackPtr = callback;
    mCallBackReleased = flag;
    mCallBack.swap(handle);
    // A running queue delivers to it from its next item on.
    mSlot->Set(mCallBack);
    return 0;
  } catch (...) {
    Log::writeError(kPluginLogModule, kReceiverCategory, kUnknownError, kSetCallbackName);
    return iptv::kReceiverUnexpected;
  }
}

int32_t LiveReceiver::release() {
  try {
    boost::weak_ptr<iptv::IReceiverCallback> watch;
    CallBackFlag released;
    {
      CountedLock lock(mCallBackMutex);
      if (mCallBackPtr == nullptr) return iptv::kReceiverOk;
      watch = mCallBack;
      released = mCallBackReleased;
      mCallBack.reset();
      mSlot->Clear();
      mCallBackPtr = nullptr;
    }
    // Inside a callback the delivery that holds it may be this very call;
    // either way no further call to it begins.
    if (IReceiver4Impl::OnDeliveryThread()) return iptv::kReceiverOk;
    // Waited for without the lock, so a callback that calls setcallback
    // meanwhile is not held up.
    uint32_t sleeps = 0;
    while (!*released && sleeps < kReleaseSleeps) {
      boost::this_thread::sleep(boost::posix_time::milliseconds(kReleaseSleepMs));
      ++sleeps;
    }
    if (sleeps == kReleaseSleeps) {
      // What still holds it: the deliveries in progress.
      Log::writeError(kPluginLogModule, kReceiverCategory,
                      "%s 错误回调指针没有释放 mCallBack count %d ", kReleaseName,
                      static_cast<int32_t>(watch.use_count()));
    }
    return iptv::kReceiverOk;
  } catch (...) {
    Log::writeError(kPluginLogModule, kReceiverCategory, kUnknownError, kReleaseName);
    return iptv::kReceiverUnexpected;
  }
}

int32_t LiveReceiver::play(const char* pUrl, int32_t, uint32_t RequestID, int32_t, int32_t) {
  const char* const url = orEmpty(pUrl);
  const int32_t requestId = static_cast<int32_t>(RequestID);
  Log::writeWarning(kPluginLogModule, kTimingCategory,
                    "%s 开始播放 pUrl %s RequestID %d ,beginTick:%d", kPlayName, url, requestId,
                    Log::tick());
  const int32_t stopped = stop();
  if (stopped != iptv::kReceiverOk) return stopped;
  Log::writeWarning(kPluginLogModule, kReceiverCategory, "%s 开始播放 pUrl %s RequestID %d ",
                    kPlayName, url, requestId);
  Log::writeWarning(kPluginLogModule, kTimingCategory,
                    "%s 开始播放 pUrl %s RequestID %d ,stop完成，stop_play:%d", kPlayName, url,
                    requestId, Log::tick());
  boost::shared_ptr<IReceiver4Impl> displaced;
  boost::shared_ptr<IReceiver4Impl> undone;
  int32_t result = iptv::kReceiverUnexpected;
  try {
    CountedLock lock(mPlayMutex);
    // A play on another thread may have attached a queue since our stop.
    DetachLocked(displaced);
    result = PlayLocked(url, RequestID, undone);
  } catch (...) {
    Log::writeError(kPluginLogModule, kReceiverCategory, kUnknownError, kPlayName);
    result = iptv::kReceiverUnexpected;
  }
  // Stopped outside the lock: their callbacks may be calling in.
  for (boost::shared_ptr<IReceiver4Impl>* queue : {&displaced, &undone}) {
    if (!*queue) continue;
    try {
      (*queue)->Stop();
    } catch (...) {
      Log::writeError(kPluginLogModule, kReceiverCategory, kUnknownError, kPlayName);
    }
  }
  return result;
}

int32_t LiveReceiver::PlayLocked(const char* url, uint32_t RequestID,
                                 boost::shared_ptr<IReceiver4Impl>& undone) {
  const int32_t requestId = static_cast<int32_t>(RequestID);
  int32_t result = iptv::kReceiverOk;
  try {
    const ProgramId program = ParseUrl(url);
    mRequestId = RequestID;
    Log::writeWarning(kPluginLogModule, kTimingCategory,
                      "%s 开始播放 pUrl %s RequestID %d ,启动回调线程前，start_play:%d", kPlayName,
                      url, requestId, Log::tick());
    mImpl = boost::make_shared<IReceiver4Impl>(mSlot, RequestID, program);
    mImpl->Follow(mPrevious);
    mImpl->Start();
    Log::writeWarning(kPluginLogModule, kTimingCategory,
                      "%s 开始播放 pUrl %s RequestID %d ,启动回调线程后，request_play:%d",
                      kPlayName, url, requestId, Log::tick());
    mManager->RequstChannel(mImpl);
    Log::writeWarning(kPluginLogModule, kTimingCategory,
                      "%s 开始播放 pUrl %s RequestID %d ,requestChannel后，request_play_end:%d",
                      kPlayName, url, requestId, Log::tick());
    mPlaying = true;
    return iptv::kReceiverOk;
  } catch (const boost::bad_lexical_cast& e) {
    Log::writeError(kPluginLogModule, kReceiverCategory, "%s url错误 pUrl %s RequestID %d %s",
                    kPlayName, url, requestId, e.what());
    result = iptv::kReceiverBadNumber;
  } catch (const boost::thread_resource_error& e) {
    Log::writeError(kPluginLogModule, kReceiverCategory,
                    "%s 用户数量过多 pUrl %s RequestID %d %s 错误码 %d ", kPlayName, url,
                    requestId, e.what(), mImpl ? mImpl->StartError() : e.code().value());
    result = iptv::kReceiverTooManyUsers;
  } catch (const std::exception& e) {
    Log::writeError(kPluginLogModule, kReceiverCategory, "%s 出现异常 pUrl %s RequestID %d %s",
                    kPlayName, url, requestId, e.what());
    result = iptv::kReceiverUnexpected;
  } catch (...) {
    Log::writeError(kPluginLogModule, kReceiverCategory, kUnknownError, kPlayName);
    result = iptv::kReceiverUnexpected;
  }
  // A queue started but not attached would run on with nobody to stop it.
  if (mImpl) {
    undone.swap(mImpl);
    mPrevious = undone->GetFinish();
    try {
      mManager->ReleaseChannel(undone);
    } catch (...) {
      // It is stopped all the same.
    }
  }
  return result;
}

void LiveReceiver::DetachLocked(boost::shared_ptr<IReceiver4Impl>& stopped) {
  if (!mPlaying) return;
  Log::writeWarning(kPluginLogModule, kReceiverCategory, "%s 停止播放 program id %s request id %d ",
                    kStopName, mImpl->GetProgramId().ToRecordString().c_str(),
                    static_cast<int32_t>(mRequestId));
  // Taken out first, so that a failing channel release still leaves the
  // queue to be stopped and the receiver not playing.
  stopped.swap(mImpl);
  mPlaying = false;
  mPrevious = stopped->GetFinish();
  mManager->ReleaseChannel(stopped);
}

int32_t LiveReceiver::stop() {
  boost::shared_ptr<IReceiver4Impl> stopped;
  int32_t result = iptv::kReceiverOk;
  try {
    CountedLock lock(mPlayMutex);
    DetachLocked(stopped);
  } catch (...) {
    Log::writeError(kPluginLogModule, kReceiverCategory, kUnknownError, kStopName);
    result = iptv::kReceiverUnexpected;
  }
  // Outside the lock: the callback being waited for may call stop itself.
  // On a delivery thread this does not wait at all.
  if (stopped) {
    try {
      stopped->Stop();
    } catch (...) {
      Log::writeError(kPluginLogModule, kReceiverCategory, kUnknownError, kStopName);
      result = iptv::kReceiverUnexpected;
    }
  }
  return result;
}

int32_t LiveReceiver::pause() {
  Log::writeError(kPluginLogModule, kReceiverCategory, "%s 不支持该操作 ",
                  "Pelvane::Ortolan::LiveReceiver::pause");
  return iptv::kReceiverNotSupported;
}

int32_t LiveReceiver::resume() {
  Log::writeError(kPluginLogModule, kReceiverCategory, "%s 不支持该操作 ",
                  "Pelvane::Ortolan::LiveReceiver::resume");
  return iptv::kReceiverNotSupported;
}

int32_t LiveReceiver::playex(const char* pUrl, int32_t reserved1, uint32_t RequestID,
                             int32_t reserved2, int32_t reserved3, int32_t) {
  return play(pUrl, reserved1, RequestID, reserved2, reserved3);
}

int32_t LiveReceiver::setparam(const char* pParamName, const char* pValue) {
  try {
    const std::string name = orEmpty(pParamName);
    const std::string value = orEmpty(pValue);
    if (name == "global_param_ip") {
      mManager->SetIp(value);
      return iptv::kReceiverOk;
    }
    if (name == "global_param_region_id") {
      uint32_t regionId = 0;
      try {
        regionId = ParseUnsigned32(value);
      } catch (const boost::bad_lexical_cast&) {
        return iptv::kReceiverBadNumber;
      }
      mManager->SetRegionId(static_cast<int32_t>(regionId));
      return iptv::kReceiverOk;
    }
    if (name == "global_param_payload_url") {
      mManager->SetPayloadServerUrl(value);
      return iptv::kReceiverOk;
    }
    Log::writeError(kPluginLogModule, kReceiverCategory, "%s 无效的参数 pParamName %s ",
                    "Pelvane::Ortolan::LiveReceiver::setparam", name.c_str());
    return iptv::kReceiverUnknownParam;
  } catch (...) {
    return iptv::kReceiverUnexpected;
  }
}

ProgramId LiveReceiver::ParseUrl(const std::string& url) {
  // The leading dash makes the first piece always empty, whatever dashes
  // the URL starts with.
  std::string text = "-" + url;
  boost::algorithm::to_lower(text);
  std::vector<std::string> pieces;
  boost::algorithm::split(pieces, text, boost::algorithm::is_any_of("-"),
                          boost::algorithm::token_compress_on);
  if (pieces.size() < 3) throw boost::bad_lexical_cast();
  return ProgramId(pieces[1], ParseUnsigned32(pieces[2]));
}

uint32_t LiveReceiver::ParseUnsigned32(const std::string& text) {
  // lexical_cast takes a minus sign and wraps the value round; only a plus
  // sign may come before the digits.
  if (!text.empty() && text[0] == '-') throw boost::bad_lexical_cast();
  return boost::lexical_cast<uint32_t>(text);
}

}  // namespace Ortolan
}  // namespace Pelvane
