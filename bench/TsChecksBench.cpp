// The agent's transport checks on a clean stream: what every byte of an
// MPEG-TS input costs with --http, fed as UDP brings it (7 packets a piece).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "agent/TsChecks.h"

namespace {

// A PAT, a PMT and three elementary streams, the counts going up.
std::vector<uint8_t> cleanStream(size_t packets) {
  std::vector<uint8_t> data(packets * 188, 0xFF);
  const uint16_t pids[] = {0, 0x1000, 0x100, 0x101, 0x102, 0x100, 0x100};
  uint8_t counts[0x2000] = {};
  for (size_t i = 0; i < packets; ++i) {
    uint8_t* p = &data[i * 188];
    const uint16_t pid = pids[i % 7];
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>(pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | (counts[pid]++ & 0x0F));
  }
  return data;
}

void BM_TsChecksPerDatagram(benchmark::State& state) {
  const std::vector<uint8_t> data = cleanStream(7 * 4096);
  tools::agent::TsChecks checks;
  size_t at = 0;
  int64_t now = 0;
  for (auto _ : state) {
    checks.feed(data.data() + at, 7 * 188, now);
    at = (at + 7 * 188) % data.size();
    now += 2600000;  // 4 Mbit/s
  }
  benchmark::DoNotOptimize(checks.counters().continuityErrors);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 7 * 188);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 7);
}
BENCHMARK(BM_TsChecksPerDatagram);

}  // namespace
BENCHMARK_MAIN();
