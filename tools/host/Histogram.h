#pragma once
// A histogram of nanosecond durations in log-linear buckets (16 per power of
// two, so a value is known within about 6 %), of fixed size whatever the
// number of samples.
//
// One thread records; any thread may read at the same time (every bucket is
// an atomic, read and written relaxed). A reader sees each bucket either
// before or after a concurrent record, which is all a progress line needs.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace tools {

class Histogram {
 public:
  static constexpr int kSubBits = 4;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kMaxExponent = 40;  // values from 2^41 ns (about 37 min) on share the last bucket
  static constexpr int kBuckets = (kMaxExponent - kSubBits + 2) * kSub;

  Histogram() {
    for (auto& bucket : mBuckets) bucket.store(0, std::memory_order_relaxed);
  }
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // By the recording thread only.
  void record(uint64_t value) {
    std::atomic<uint32_t>& bucket = mBuckets[indexOf(value)];
    bucket.store(bucket.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }

  // Adds the bucket counts into merged (resized to kBuckets as needed).
  void addTo(std::vector<uint64_t>& merged) const {
    merged.resize(kBuckets, 0);
    for (int i = 0; i < kBuckets; ++i) merged[i] += mBuckets[i].load(std::memory_order_relaxed);
  }

  static int indexOf(uint64_t value) {
    if (value < static_cast<uint64_t>(kSub)) return static_cast<int>(value);
    const int exponent = 63 - __builtin_clzll(value);
    if (exponent > kMaxExponent) return kBuckets - 1;
    const int sub = static_cast<int>((value >> (exponent - kSubBits)) & (kSub - 1));
    return (exponent - kSubBits + 1) * kSub + sub;
  }

  // The middle of bucket index.
  static uint64_t valueOf(int index) {
    if (index < kSub) return static_cast<uint64_t>(index);
    const int exponent = index / kSub + kSubBits - 1;
    const uint64_t width = uint64_t{1} << (exponent - kSubBits);
    const uint64_t low = static_cast<uint64_t>(kSub + index % kSub) * width;
    return low + width / 2;
  }

  static uint64_t total(const std::vector<uint64_t>& counts) {
    uint64_t sum = 0;
    for (uint64_t c : counts) sum += c;
    return sum;
  }

  // The value below which the fraction q (0 to 1) of the samples lie; 0
  // without samples.
  static uint64_t percentile(const std::vector<uint64_t>& counts, double q) {
    const uint64_t n = total(counts);
    if (n == 0) return 0;
    // The rank of the sample wanted, from 1.
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(n) + 0.999999);
    rank = std::min(std::max<uint64_t>(rank, 1), n);
    uint64_t seen = 0;
    for (size_t i = 0; i < counts.size(); ++i) {
      seen += counts[i];
      if (seen >= rank) return valueOf(static_cast<int>(i));
    }
    return valueOf(static_cast<int>(counts.size()) - 1);
  }

 private:
  std::atomic<uint32_t> mBuckets[kBuckets];  // written by the recording thread only
};

}  // namespace tools
