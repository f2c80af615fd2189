// Runs a fuzz target without libFuzzer: every file named on the command
// line (a directory: every file in it), then a fixed number of
// deterministic mutations of those and of the target's own seeds (and of
// random bytes). A failing input aborts the process.
//
//   <target> [--runs N] [--seed S] [FILE|DIR...]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzTarget.h"

namespace {

// xorshift64*: the same inputs on every run for a given seed.
struct Random {
  uint64_t state;
  uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ull;
  }
  size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

std::vector<uint8_t> mutate(std::vector<uint8_t> input, Random& random) {
  const int edits = 1 + static_cast<int>(random.below(8));
  for (int e = 0; e < edits; ++e) {
    switch (random.below(6)) {
      case 0:  // flip a byte
        if (!input.empty()) input[random.below(input.size())] ^= static_cast<uint8_t>(1 + random.below(255));
        break;
      case 1:  // an interesting 32-bit value at a random place
        if (input.size() >= 4) {
          static const uint32_t kValues[] = {0, 1, 7, 8, 13, 17, 36, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
          const uint32_t v = kValues[random.below(sizeof kValues / sizeof kValues[0])];
          std::memcpy(&input[random.below(input.size() - 3)], &v, 4);
        }
        break;
      case 2:  // cut
        input.resize(random.below(input.size() + 1));
        break;
      case 3:  // grow with random bytes
        for (size_t n = random.below(64); n > 0; --n) input.push_back(static_cast<uint8_t>(random.next()));
        break;
      case 4:  // duplicate a slice
        if (!input.empty()) {
          const size_t from = random.below(input.size());
          const size_t len = random.below(input.size() - from + 1);
          input.insert(input.begin() + static_cast<long>(random.below(input.size() + 1)),
                       input.begin() + static_cast<long>(from), input.begin() + static_cast<long>(from + len));
        }
        break;
      default:  // random bytes instead
        input.assign(random.below(256), 0);
        for (uint8_t& b : input) b = static_cast<uint8_t>(random.next());
        break;
    }
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 20000;
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::strtol(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10) | 1;
    } else {
      files.push_back(arg);
    }
  }
  // The targets' fixed lines on bad input would drown everything else.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 2;

  std::vector<std::string> paths;
  for (const std::string& file : files) {
    std::error_code error;
    if (std::filesystem::is_directory(file, error)) {
      std::vector<std::string> inside;
      for (const auto& entry : std::filesystem::directory_iterator(file, error)) {
        if (entry.is_regular_file(error)) inside.push_back(entry.path().string());
      }
      // Directory order varies; the runs should not.
      std::sort(inside.begin(), inside.end());
      paths.insert(paths.end(), inside.begin(), inside.end());
    } else {
      paths.push_back(file);
    }
  }
  std::vector<std::vector<uint8_t>> seeds = OrtolanFuzzSeeds();
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    seeds.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  for (const std::vector<uint8_t>& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
  Random random{seed};
  for (long run = 0; run < runs; ++run) {
    const std::vector<uint8_t> input = mutate(seeds[random.below(seeds.size())], random);
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  std::fprintf(stderr, "%ld inputs, no failure\n", runs + static_cast<long>(seeds.size()));
  return 0;
}
