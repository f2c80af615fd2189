// A host that knows the plug-in only through include/iptv and dlopen, and
// plays one URL from whatever agent serves it.
//   agent_host_check PLUGIN URL COUNT TIMEOUT_MS
// Prints one line per delivery, in delivery order:
//   program size=<serialised bytes> sum=<fnv1a of them> streams=<n> textA=<text>
//   frame stream=<n> flags=<n> pts=<n> aux=<n> size=<n> sum=<fnv1a of the data>
// then "done <deliveries>" after COUNT deliveries, or "timeout <deliveries>"
// when TIMEOUT_MS passed first. Exits 0 only when COUNT deliveries came and
// the receiver was stopped, released and the plug-in unloaded cleanly.

#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "iptv/IFrame.h"
#include "iptv/IMediaStream.h"
#include "iptv/IProgram.h"
#include "iptv/PluginExports.h"

namespace {

uint32_t Fnv1a(const uint8_t* data, uint32_t size) {
  uint32_t hash = 2166136261u;
  for (uint32_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 16777619u;
  }
  return hash;
}

class PrintingCallback : public iptv::IReceiverCallback {
 public:
  int32_t notifyProgram(iptv::IProgram* profile, uint32_t) override {
    uint32_t length = 0;
    profile->Serialize(nullptr, length);
    std::vector<uint8_t> bytes(length);
    profile->Serialize(bytes.data(), length);
    const std::vector<iptv::IMediaStream*>* streams = profile->GetStreams();
    std::printf("program size=%u sum=%08x streams=%zu textA=%s\n", length, Fnv1a(bytes.data(), length),
                streams != nullptr ? streams->size() : 0, profile->GetTextA() != nullptr ? profile->GetTextA() : "");
    return counted();
  }

  int32_t notifyFrame(iptv::IFrame* frame, uint32_t) override {
    std::printf("frame stream=%u flags=%u pts=%lld aux=%lld size=%u sum=%08x\n", frame->GetStreamNum(),
                frame->GetFlags(), static_cast<long long>(frame->GetPts()),
                static_cast<long long>(frame->GetAux64()), frame->GetSize(),
                Fnv1a(frame->GetData(), frame->GetData() != nullptr ? frame->GetSize() : 0));
    return counted();
  }

  // Deliveries seen once count arrived or the time ran out.
  uint32_t waitFor(uint32_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    mArrived.wait_for(lock, timeout, [&] { return mDeliveries >= count; });
    return mDeliveries;
  }

 private:
  int32_t counted() {
    std::fflush(stdout);
    {
      std::lock_guard<std::mutex> lock(mMutex);
      ++mDeliveries;
    }
    mArrived.notify_all();
    return 0;
  }

  std::mutex mMutex;
  std::condition_variable mArrived;
  uint32_t mDeliveries = 0;  // guarded by mMutex
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PLUGIN URL COUNT TIMEOUT_MS\n", argv[0]);
    return 2;
  }
  const uint32_t wanted = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const std::chrono::milliseconds timeout(std::strtoul(argv[4], nullptr, 10));

  void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::printf("FAILED: dlopen: %s\n", dlerror());
    return 1;
  }
  auto start = reinterpret_cast<iptv::StartPluginFunc>(dlsym(plugin, iptv::kStartPluginSymbol));
  auto stop = reinterpret_cast<iptv::StopPluginFunc>(dlsym(plugin, iptv::kStopPluginSymbol));
  auto create = reinterpret_cast<iptv::CreateReceiverFunc>(dlsym(plugin, iptv::kCreateReceiverSymbol));
  auto destroy = reinterpret_cast<iptv::DestroyReceiverFunc>(dlsym(plugin, iptv::kDestroyReceiverSymbol));
  if (start == nullptr || stop == nullptr || create == nullptr || destroy == nullptr) {
    std::printf("FAILED: exports\n");
    return 1;
  }

  bool ok = start(1, "127.0.0.1", "http://127.0.0.1/payload") == 0;
  PrintingCallback callback;
  iptv::IReceiver4* receiver = create();
  ok = ok && receiver != nullptr && receiver->setcallback(0, &callback) == 0 &&
       receiver->play(argv[2], 0, 1, 0, 0) == 0;
  uint32_t seen = 0;
  if (ok) {
    seen = callback.waitFor(wanted, timeout);
    std::printf("%s %u\n", seen >= wanted ? "done" : "timeout", seen);
    std::fflush(stdout);
    ok = seen >= wanted && receiver->stop() == 0;
  } else {
    std::printf("FAILED: receiver\n");
  }
  if (receiver != nullptr) destroy(receiver);
  ok = stop() == 0 && ok;
  ok = dlclose(plugin) == 0 && ok;
  std::fflush(stdout);
  return ok ? 0 : 1;
}
