#include "ClientSession.h"

#include <atomic>
#include <cstring>
#include <memory>

#include "MediaFileSource.h"
#include "media/FrameMessage.h"
#include "media/MediaFrame.h"
#include "os/SystemInfo.h"

namespace tools {
namespace agent {
namespace {

// A flow more than this far behind its schedule (a client that did not
// read) starts a new schedule instead of catching up in one burst.
constexpr int64_t kMaxLagNs = 1000000000;
// How long a live connection waits for a message before it looks whether
// its client is still there.
constexpr int kLiveIdleMs = 200;

struct Releaser {
  void operator()(Pelvane::Ortolan::MediaFrame* frame) const { frame->Release(); }
};

}  // namespace

ClientSession::ClientSession(const SessionSettings& settings, ClientEnd connection, const StopEvent& stop,
                             LineOutput& lines, bool faulty)
    : mSettings(settings), mConnection(std::move(connection)), mStop(stop), mLines(lines), mFaulty(faulty) {}

uint32_t ClientSession::nextEpoch() {
  static std::atomic<uint32_t> epoch{static_cast<uint32_t>(monotonicNs()) ^ os::currentProcessId() << 16};
  return epoch.fetch_add(1) + 1;
}

void ClientSession::run() {
  mLines.write("client connected " + mSettings.displayName);
  if (mSettings.stats) mSettings.stats->pluginJoined();
  serve();
  mConnection.close();
  if (mSettings.stats) mSettings.stats->pluginLeft();
  mLines.write("client gone " + mSettings.displayName);
}

bool ClientSession::sendMessage(const uint8_t* data, size_t size) {
  if (mFaulty && mSettings.stallMidBody && mMessages + 1 == *mSettings.stallMidBody) {
    ++mMessages;
    if (mConnection.sendAll(data, size / 2, mStop) != IoResult::kDone) return false;
    mLines.write("stalled " + mSettings.displayName);
    // Until the client goes or the agent stops or is killed.
    while (mConnection.waitUntil(monotonicNs() + 1000000000, mStop) == IoResult::kDone) {
    }
    return false;
  }
  if (mFaulty && mSettings.closeMidBody && mMessages + 1 == *mSettings.closeMidBody) {
    ++mMessages;
    mConnection.sendAll(data, size / 2, mStop);
    return false;
  }
  if (mConnection.sendAll(data, size, mStop) != IoResult::kDone) return false;
  ++mMessages;
  return !(mFaulty && mSettings.closeAfter && mMessages >= *mSettings.closeAfter);
}

void ClientSession::serveLive() {
  LiveFlow& flow = *mSettings.flow;
  // With a fault to apply, every message goes through sendMessage().
  const bool faults = mFaulty && (mSettings.closeAfter || mSettings.closeMidBody || mSettings.stallMidBody ||
                                  !mSettings.badEnvelope.empty());
  const std::shared_ptr<LiveFlow::Subscriber> subscriber = flow.join(faults ? -1 : mConnection.fd());
  struct Leave {
    LiveFlow& flow;
    const std::shared_ptr<LiveFlow::Subscriber>& subscriber;
    ~Leave() { flow.leave(subscriber); }
  } leave{flow, subscriber};
  // Ends with the connection or the program.
  for (;;) {
    size_t offset = 0;
    const Message message = flow.next(subscriber, kLiveIdleMs, &offset);
    if (mStop.isSet() || (!message && (flow.closed() || flow.broken(subscriber)))) return;
    if (!message) {
      // Nothing to send for a while: see whether the client is still there.
      if (mConnection.waitUntil(monotonicNs() + 1000000, mStop) != IoResult::kDone) return;
      continue;
    }
    const bool sent = offset == 0 ? sendMessage(message->data(), message->size())
                                  : mConnection.sendAll(message->data() + offset, message->size() - offset,
                                                        mStop) == IoResult::kDone;
    if (!sent) return;
    flow.done(subscriber);
  }
}

void ClientSession::serve() {
  if (mFaulty && mSettings.closeAfter && *mSettings.closeAfter == 0) return;
  if (mSettings.flow) return serveLive();
  if (!sendMessage(mSettings.profileMessage.data(), mSettings.profileMessage.size())) return;
  if (mFaulty && !mSettings.badEnvelope.empty() &&
      mConnection.sendAll(mSettings.badEnvelope.data(), mSettings.badEnvelope.size(), mStop) != IoResult::kDone) {
    return;
  }
  std::unique_ptr<FrameSource> source;
  if (mSettings.input.empty()) {
    source = std::make_unique<SyntheticSource>(mSettings.synthetic, nextEpoch());
  } else {
    source = std::make_unique<MediaFileSource>(mSettings.input);
  }
  std::unique_ptr<Pelvane::Ortolan::MediaFrame, Releaser> frame(new Pelvane::Ortolan::MediaFrame());
  std::vector<uint8_t> message;
  const int64_t start = monotonicNs();
  int64_t shift = 0;
  // Ends with the connection: the client goes, a fault closes it, or the
  // agent stops (every wait and write returns on the stop event).
  for (;;) {
    SourceFrame next;
    if (!source->next(&next)) return;
    if (mSettings.rate == Rate::kRealtime) {
      const int64_t due = start + shift + next.dueNs;
      const int64_t now = monotonicNs();
      if (now - due > kMaxLagNs) {
        shift += now - due;
      } else if (mConnection.waitUntil(due, mStop) != IoResult::kDone) {
        return;
      }
    } else if (mStop.isSet()) {
      return;
    }
    uint8_t* data = frame->Allocate(next.size);
    if (data == nullptr) return;
    if (next.size != 0) std::memcpy(data, next.data, next.size);
    frame->SetPts(next.pts);
    frame->SetAux64(mSettings.stamp ? monotonicNs() : 0);
    frame->SetFlags(next.flags);
    frame->SetStreamNum(next.streamNum);
    message.resize(Pelvane::Ortolan::FrameMessageSize(next.size));
    if (message.empty() ||
        !Pelvane::Ortolan::WriteFrameMessage(*frame, message.data(), static_cast<uint32_t>(message.size()))) {
      return;
    }
    if (!sendMessage(message.data(), message.size())) return;
  }
}

}  // namespace agent
}  // namespace tools
