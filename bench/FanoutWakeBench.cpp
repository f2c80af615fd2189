// One program fanned out to N receivers at real-time pace, in process:
// latency push -> callback (p50/p99/max), join -> first frame while the
// fan-out runs, CPU per delivered frame, and RSS per idle receiver.
// Usage: FanoutWakeBench [receivers=1000] [frames=100] [fps=40]

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "agent/VirtualSNEntityFactory.h"
#include "bench/BenchMedia.h"
#include "channel/LiveChannel.h"
#include "media/MediaFrame.h"
#include "platform/log/Log.h"

namespace {

using namespace Pelvane::Ortolan;
using bench::IdleEntity;
using bench::videoFrame;
using bench::videoProfile;
using Clock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Records each frame's age (its pts is the push time) and, once per
// receiver, the time of its first frame.
class TimingCallback : public iptv::IReceiverCallback {
 public:
  // One slot per receiver id, with the joiners' ids following those of the initial receivers. Zero
  // means that no frame has come yet.
  TimingCallback(size_t receivers, size_t joiners) : firstFrame(receivers + joiners), receiverCount(receivers) {
    for (auto& t : firstFrame) t.store(0);
  }
  int32_t notifyProgram(iptv::IProgram*, uint32_t) override { return 0; }
  int32_t notifyFrame(iptv::IFrame* frame, uint32_t id) override {
    const int64_t now = nowNs();
    int64_t expected = 0;
    // Only the first frame finds the slot at zero; for later ones the exchange fails and the
    // stored time stays.
    if (id < firstFrame.size()) firstFrame[id].compare_exchange_strong(expected, now);
    // Joiners' first frames come from the cache: not a hand-off latency.
    if (recording.load() && id < receiverCount) {
      std::lock_guard<std::mutex> hold(mutex);
      // Stops at the capacity reserved in main, so a push never reallocates while other delivery
      // threads wait for the mutex. Samples beyond it are dropped.
      if (ages.size() < ages.capacity()) ages.push_back(now - frame->GetPts());
    }
    delivered.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  std::vector<std::atomic<int64_t>> firstFrame;
  const size_t receiverCount;
  std::atomic<bool> recording{false};
  std::atomic<uint64_t> delivered{0};
  std::mutex mutex;
  std::vector<int64_t> ages;  // guarded by mutex
};

iptv::IFrame* frameNow(bool key) {
  MediaFrame* frame = videoFrame(key, 1500);
  frame->SetPts(nowNs());
  return frame;
}

// The first two fields of statm are total and resident size in pages. With 4096-byte pages, 1000
// resident pages give 4000 KiB.
long rssKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double cpuSeconds() {
  rusage use{};
  getrusage(RUSAGE_SELF, &use);
  return use.ru_utime.tv_sec + use.ru_stime.tv_sec +
         (use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// Sorts the caller's vector in place and truncates the rank: for 200 samples and p = 0.99, 0.99 *
// 199 = 197.01 picks index 197. Nanoseconds become milliseconds, and an empty vector gives 0.
double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1)));
  return v[i] / 1e6;
}

}  // namespace

// Measures in order: RSS with the receivers started but not yet added to the channel, then latency
// and CPU while frames are pushed at a fixed pace and a second thread adds joiners. The results
// are printed once that thread has ended and every queue is stopped.
int main(int argc, char** argv) {
  const size_t receivers = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 100;
  const int fps = argc > 3 ? std::atoi(argv[3]) : 40;
  const size_t joiners = std::min<size_t>(100, receivers);
  Log::setLevel(LogLevel::Error);
  SetVirtualSNEntityFactory([](const std::string&, const ProgramId&, uint32_t, const std::string&,
                               IChannelDataArrived*) { return new IdleEntity(); });
  const ProgramId program("bnch", 1);
  TimingCallback callback(receivers, joiners);
  // One sample per initial receiver and frame: 100000 with the defaults.
  callback.ages.reserve(receivers * frames);
  // The callback lives on this stack, so the deleter does nothing. It is declared before the inner
  // block and thus outlives the channel and the queues.
  boost::shared_ptr<iptv::IReceiverCallback> handle(&callback, [](iptv::IReceiverCallback*) {});
  {
    LiveChannel channel(program, "", 0u, "");
    channel.ProgramArrived(videoProfile());
    std::vector<boost::shared_ptr<IReceiver4Impl>> queues;
    queues.reserve(receivers + joiners);
    const long rssBefore = rssKiB();
    for (size_t i = 0; i < receivers; ++i) {
      queues.push_back(boost::make_shared<IReceiver4Impl>(handle, static_cast<uint32_t>(i), program));
      queues.back()->Start();
    }
    // Gives the new delivery threads time to start, so that the second reading includes what they
    // touch while waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rssIdle = rssKiB();
    for (size_t i = 0; i < receivers; ++i) channel.AddReceiver(queues[i]);

    // 40 frames per second give a period of 25000 microseconds.
    const auto period = std::chrono::microseconds(1000000 / fps);
    std::vector<int64_t> zaps;
    std::atomic<bool> joining{true};
    // Joins one after another while the fan-out runs.
    std::thread joiner([&] {
      // Lets the feeding loop get ahead: at 40 fps about 8 frames, the opening key frame among
      // them, are pushed before the first join.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      for (size_t j = 0; j < joiners && joining; ++j) {
        const uint32_t id = static_cast<uint32_t>(receivers + j);
        auto queue = boost::make_shared<IReceiver4Impl>(handle, id, program);
        queue->Start();
        const int64_t start = nowNs();
        channel.AddReceiver(queue);
        // Waits at least 100 ms (2000 * 50 us) before giving up. The polling step does not blur
        // the result, because the callback itself records the arrival time.
        for (int w = 0; w < 2000 && callback.firstFrame[id].load() == 0; ++w) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        // A joiner that timed out adds no sample, so the printed number of joins can be below the
        // number attempted.
        if (callback.firstFrame[id].load() != 0) zaps.push_back(callback.firstFrame[id] - start);
        queues.push_back(queue);  // only this thread appends until it is joined
        std::this_thread::sleep_for(std::chrono::milliseconds(7));
      }
    });
    // Starts the cache with a key frame and lets the joins settle.
    auto next = Clock::now();
    callback.recording = true;
    const uint64_t deliveredBefore = callback.delivered.load();
    const double cpuBefore = cpuSeconds();
    for (int n = 0; n < frames; ++n) {
      // Due times advance from the previous due time, not from the end of the push, so a slow push
      // shortens the next sleep instead of shifting the whole schedule.
      next += period;
      channel.FrameArrived(frameNow(n % 25 == 0));
      std::this_thread::sleep_until(next);
    }
    // Lets queued frames reach the callback before CPU time and deliveries are read, so that both
    // cover the same work.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double cpu = cpuSeconds() - cpuBefore;
    const uint64_t delivered = callback.delivered.load() - deliveredBefore;
    callback.recording = false;
    joining = false;
    // Must come before the loops below, since the joiner may still be appending to queues until it
    // ends.
    joiner.join();
    for (auto& queue : queues) channel.RemoveReceiver(queue);
    for (auto& queue : queues) queue->Stop();
    std::vector<int64_t> ages;
    {
      std::lock_guard<std::mutex> hold(callback.mutex);
      ages = callback.ages;
    }
    std::printf("cores %u receivers %zu frames %d fps %d\n", std::thread::hardware_concurrency(),
                receivers, frames, fps);
    std::printf("latency ms p50 %.3f p99 %.3f max %.3f (%zu samples)\n", percentile(ages, 0.5),
                percentile(ages, 0.99), percentile(ages, 1.0), ages.size());
    std::printf("zap ms p50 %.3f p99 %.3f (%zu joins)\n", percentile(zaps, 0.5),
                percentile(zaps, 0.99), zaps.size());
    // Joiners count on both sides: their deliveries, cached frames included, are in the divisor,
    // and the cost of joining is in the CPU time.
    std::printf("cpu us per delivered frame %.3f (%llu delivered)\n",
                delivered ? cpu * 1e6 / delivered : 0.0,
                static_cast<unsigned long long>(delivered));
    std::printf("rss KiB per idle receiver %.2f\n",
                static_cast<double>(rssIdle - rssBefore) / receivers);
  }
  SetVirtualSNEntityFactory(nullptr);
  return 0;
}
