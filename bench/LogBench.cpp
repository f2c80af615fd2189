// Cost to the caller of a log record: one below the level (per-frame Debug
// records on every delivery thread) and one that is written.

#include "platform/log/Log.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr int64_t kModule = 0x40000000000000;
const char* const kOperation = "Pelvane::Ortolan::IReceiver4Impl::DeliverThreadFunction";

void writeFrameRecord(int64_t pts) {
  Log::writeDebug(kModule, 1, "%s 向vorlane 回调帧 pts=0x%I64x program id %s request id %d ", kOperation, pts, "ABCD42",
                  7);
}

void BM_DisabledDebug(benchmark::State& state) {
  if (state.thread_index() == 0) {
    Log::setLevel(LogLevel::Warning);
  }
  int64_t pts = 0x100000000;
  for (auto _ : state) {
    writeFrameRecord(++pts);
  }
}
BENCHMARK(BM_DisabledDebug)->ThreadRange(1, 8)->UseRealTime();

// Records written to path; those the writer thread could not keep up with
// are dropped and reported.
void runEnabled(benchmark::State& state, const std::string& path) {
  if (state.thread_index() == 0) {
    Log::setFile(path);
    Log::setLevel(LogLevel::Debug);
  }
  const uint64_t droppedBefore = Log::droppedRecords();
  int64_t pts = 0x100000000;
  for (auto _ : state) {
    writeFrameRecord(++pts);
  }
  if (state.thread_index() == 0) {
    Log::flush();
    state.counters["dropped"] =
        benchmark::Counter(static_cast<double>(Log::droppedRecords() - droppedBefore), benchmark::Counter::kAvgIterations);
    Log::setLevel(LogLevel::Warning);
    Log::setFile("");
  }
}

void BM_EnabledDebugToFile(benchmark::State& state) {
  const std::string path = "/tmp/ortolan_log_bench.log";
  runEnabled(state, path);
  if (state.thread_index() == 0) {
    std::remove(path.c_str());
  }
}
BENCHMARK(BM_EnabledDebugToFile)->ThreadRange(1, 8)->UseRealTime();

void BM_EnabledDebugToDevNull(benchmark::State& state) { runEnabled(state, "/dev/null"); }
BENCHMARK(BM_EnabledDebugToDevNull)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
