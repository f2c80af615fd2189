// Cost of fanning one frame out to a channel's receivers, and of a
// receiver's delivery path end to end.

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <vector>

#include <boost/make_shared.hpp>

#include "agent/VirtualSNEntityFactory.h"
#include "bench/BenchMedia.h"
#include "channel/FrameCache.h"
#include "channel/IReceiver4Impl.h"
#include "channel/LiveChannel.h"
#include "platform/log/Log.h"

namespace {

using namespace Pelvane::Ortolan;
using bench::IdleEntity;
using bench::videoFrame;
using bench::videoProfile;

class CountingCallback : public iptv::IReceiverCallback {
 public:
  int32_t notifyProgram(iptv::IProgram*, uint32_t) override { return 0; }
  int32_t notifyFrame(iptv::IFrame*, uint32_t) override {
    frames.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  std::atomic<uint64_t> frames{0};
};

// Feeds frames, one per iteration, into a streaming channel with N
// receivers; their delivery threads, when started, drain into a counting
// callback.
void runFanOut(benchmark::State& state, bool drained) {
  SetVirtualSNEntityFactory([](const std::string&, const ProgramId&, uint32_t, const std::string&,
                               IChannelDataArrived*) { return new IdleEntity(); });
  const int receivers = static_cast<int>(state.range(0));
  const ProgramId program("bnch", drained ? 1 : 2);
  CountingCallback callback;
  boost::shared_ptr<iptv::IReceiverCallback> handle(&callback, [](iptv::IReceiverCallback*) {});
  {
    LiveChannel channel(program, "", 0u, "");
    std::vector<boost::shared_ptr<IReceiver4Impl>> queues;
    for (int i = 0; i < receivers; ++i) {
      queues.push_back(boost::make_shared<IReceiver4Impl>(handle, static_cast<uint32_t>(i), program));
      if (drained) queues.back()->Start();
      channel.AddReceiver(queues.back());
    }
    channel.ProgramArrived(videoProfile());
    uint64_t n = 0;
    for (auto _ : state) {
      channel.FrameArrived(videoFrame(n % 25 == 0, 4000));
      ++n;
    }
    for (auto& queue : queues) queue->Stop();
  }
  SetVirtualSNEntityFactory(nullptr);
  if (drained) {
    state.counters["deliveries/s"] =
        benchmark::Counter(static_cast<double>(callback.frames.load()), benchmark::Counter::kIsRate);
  }
}

// Every queue drains between frames, so every push wakes a thread.
void BM_FanOut(benchmark::State& state) {
  Log::setLevel(LogLevel::Error);
  runFanOut(state, true);
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Queues nobody drains: the enqueue alone, with the overflow trimming every
// 750 frames, and no thread to wake.
void BM_FanOutUndrained(benchmark::State& state) {
  Log::setLevel(LogLevel::Off);  // every trim writes an Error record
  runFanOut(state, false);
}
BENCHMARK(BM_FanOutUndrained)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One queue's producer side alone: the append under the queue lock and its
// Debug record, with the overflow trimming every 750 frames.
void BM_QueuePush(benchmark::State& state) {
  Log::setLevel(LogLevel::Off);
  CountingCallback callback;
  boost::shared_ptr<iptv::IReceiverCallback> handle(&callback, [](iptv::IReceiverCallback*) {});
  const ProgramId program("bnch", 3);
  auto queue = boost::make_shared<IReceiver4Impl>(handle, 0u, program);
  boost::shared_ptr<iptv::IFrame> frame(videoFrame(false, 4000), [](iptv::IFrame* f) { f->Release(); });
  for (auto _ : state) {
    queue->FrameArrived(frame);
  }
  queue->Stop();
}
BENCHMARK(BM_QueuePush);

// The cache of a program of groups of N frames: every N-th frame is a key
// frame and, from the fourth on, removes the oldest group.
void BM_CacheAddFrame(benchmark::State& state) {
  const uint32_t gop = static_cast<uint32_t>(state.range(0));
  std::vector<boost::shared_ptr<iptv::IFrame>> frames;
  for (uint32_t i = 0; i < gop; ++i) {
    frames.emplace_back(videoFrame(i == 0, 4000), [](iptv::IFrame* f) { f->Release(); });
  }
  FrameCache cache;
  cache.SetVideoStreamNum(0);
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.AddFrame(frames[n % gop]));
    ++n;
  }
  state.counters["cached"] = static_cast<double>(cache.FrameCount());
}
BENCHMARK(BM_CacheAddFrame)->Arg(1)->Arg(25);

}  // namespace

BENCHMARK_MAIN();
