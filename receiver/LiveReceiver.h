#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "channel/CallBackSlot.h"
#include "channel/IReceiver4Impl.h"
#include "iptv/IReceiver.h"
#include "platform/common/BoostMutex.h"
#include "receiver/ProgramId.h"

namespace Pelvane {
namespace Ortolan {

class LiveChannelManager;

// Set when the last strong handle of one installed callback goes. Each
// setcallback gets its own flag, so release waits for the deliveries to
// the callback it drops and not for an earlier one's.
typedef boost::shared_ptr<std::atomic<bool>> CallBackFlag;

// Deleter of the receiver's callback handle: the callback belongs to the
// host, so it is neither called nor freed, only marked released.
struct CallBackDeleter {
  CallBackFlag mReleased;
  void operator()(iptv::IReceiverCallback*) const { *mReleased = true; }
};

// The object the host drives for one client: plays a PID-CID URL through a
// delivery queue attached to the program's channel.
//
// The host may call any operation from inside its own callback, on the
// receiver's delivery thread or another's: no operation waits for a
// delivery thread while it holds a lock, and none made on a delivery
// thread waits for one at all.
//
// Lock order: mPlayMutex, then the manager's lock; mCallBackMutex is never
// held together with mPlayMutex. mCallBack's slot is constant after
// construction.
class LiveReceiver final : public iptv::IReceiver4 {
 public:
  explicit LiveReceiver(LiveChannelManager* manager);
  ~LiveReceiver();

  LiveReceiver(const LiveReceiver&) = delete;
  LiveReceiver& operator=(const LiveReceiver&) = delete;

  int32_t setcallback(int32_t reserved, iptv::IReceiverCallback* callback) override;
  int32_t release() override;
  int32_t play(const char* pUrl, int32_t reserved1, uint32_t RequestID, int32_t reserved2,
               int32_t reserved3) override;
  int32_t stop() override;
  int32_t pause() override;
  int32_t resume() override;
  int32_t playex(const char* pUrl, int32_t reserved1, uint32_t RequestID, int32_t reserved2,
                 int32_t reserved3, int32_t reserved4) override;
  int32_t setparam(const char* pParamName, const char* pValue) override;

  // Reads a play URL: PID, dash, CID, optionally a dash and anything else.
  // Throws boost::bad_lexical_cast when the CID is refused or missing.
  static ProgramId ParseUrl(const std::string& url);
  // The strict reading of an unsigned 32-bit decimal number.
  static uint32_t ParseUnsigned32(const std::string& text);

  static constexpr uint32_t kReleaseSleeps = 300;
  static constexpr uint32_t kReleaseSleepMs = 10;

 private:
  // Starts and attaches a new queue; on failure undoes it.
  int32_t PlayLocked(const char* pUrl, uint32_t RequestID,
                     boost::shared_ptr<IReceiver4Impl>& stopped) REQUIRES(mPlayMutex);
  // Takes the playing queue out of its channel and hands it to the caller,
  // who stops it once the lock is released.
  void DetachLocked(boost::shared_ptr<IReceiver4Impl>& stopped) REQUIRES(mPlayMutex);

  LiveChannelManager* const mManager;
  uint32_t mRequestId GUARDED_BY(mPlayMutex);
  bool mPlaying GUARDED_BY(mPlayMutex);
  BoostMutex mPlayMutex;
  boost::shared_ptr<IReceiver4Impl> mImpl GUARDED_BY(mPlayMutex);
  // The turn of the queue detached last, whose thread may still be ending:
  // the next queue does not call the host before it is over.
  boost::shared_ptr<IReceiver4Impl::Finish> mPrevious GUARDED_BY(mPlayMutex);
  iptv::IReceiverCallback* mCallBackPtr GUARDED_BY(mCallBackMutex);
  boost::shared_ptr<iptv::IReceiverCallback> mCallBack GUARDED_BY(mCallBackMutex);
  BoostMutex mCallBackMutex;
  CallBackFlag mCallBackReleased GUARDED_BY(mCallBackMutex);  // the current callback's flag
  // What every queue of this receiver delivers to; thread-safe.
  const boost::shared_ptr<CallBackSlot> mSlot;
};

}  // namespace Ortolan
}  // namespace Pelvane
