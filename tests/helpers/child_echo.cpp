// A program for the child-process helper's own tests, the same on both
// systems:
//   child_echo args ARG...     prints each ARG on a line of its own
//   child_echo env NAME...     prints the NAMEs' values joined by '|'
//   child_echo exit N          prints "out" and exits with N
//   child_echo unended         prints "one", a line end and "two" without one
//   child_echo stderr          writes "complaint" and a line end to standard error
//   child_echo answer          reads a line, prints "got " and it, then
//                              waits up to 120 s for its end
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s args|env|exit|unended|stderr|answer ...\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
  } else if (mode == "env") {
    std::string joined;
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      joined += (i > 2 ? "|" : "") + std::string(value != nullptr ? value : "(unset)");
    }
    std::printf("%s\n", joined.c_str());
  } else if (mode == "exit" && argc == 3) {
    std::printf("out\n");
    return std::atoi(argv[2]);
  } else if (mode == "unended") {
    std::printf("one\ntwo");
  } else if (mode == "stderr") {
    std::fprintf(stderr, "complaint\n");
  } else if (mode == "answer") {
    std::string line;
    if (!std::getline(std::cin, line)) return 1;
    std::printf("got %s\n", line.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(120));
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
