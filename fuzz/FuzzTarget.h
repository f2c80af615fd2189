#pragma once
// What every fuzz target defines: the libFuzzer entry point, and seed inputs
// for the stand-alone driver that runs the targets without libFuzzer.

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
std::vector<std::vector<uint8_t>> OrtolanFuzzSeeds();
