#pragma once
// The fixture of the faults injected into the real processes around the
// plug-in (FaultInjectionTest.cpp here and in posix/): the plug-in's records
// of them as its log writes them, and waits on the agent's connections.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ToolProcesses.h"

namespace tooltest {

// The receive thread's records as the log writes them, after "频道 NAME".
inline const std::string kReadFailure = reinterpret_cast<const char*>(u8"  接收错误，接收线程即将退出，错误号：");
inline const std::string kThreadIdPart = reinterpret_cast<const char*>(u8",线程ID：");
inline const std::string kBadLength = reinterpret_cast<const char*>(u8"  接收到超过10M的命令，接收线程即将退出");
// A delivery thread's record of an exception out of the host's callback.
inline const std::string kCallbackThrew = reinterpret_cast<const char*>(u8"DeliverThreadFunction 出现未知异常。");
inline const std::string kChannelPrefix = reinterpret_cast<const char*>(u8"频道 ");

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline size_t countContaining(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (const std::string& line : linesOf(text)) n += line.find(what) != std::string::npos ? 1 : 0;
  return n;
}

inline bool isConnected(const std::string& line) { return line.rfind("client connected", 0) == 0; }

class FaultInjection : public EndToEnd {
 protected:
  // Waits, bounded, until the agent has taken count connections.
  static bool waitForConnections(Child& agent, size_t count) {
    const auto deadline = Clock::now() + kStartWait;
    while (agent.countLines(isConnected) < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The receive thread's failed reads of channel cid: for a body of more
  // than 512,000 bytes (no thread id in the record) or of anything else.
  size_t readFailures(Child& host, uint32_t cid, bool largeBody) {
    size_t n = 0;
    const std::string start = kChannelPrefix + displayName(cid) + kReadFailure;
    for (const std::string& line : linesOf(logOf(host))) {
      if (line.find(start) == std::string::npos) continue;
      n += (line.find(kThreadIdPart) == std::string::npos) == largeBody ? 1 : 0;
    }
    return n;
  }
};

}  // namespace tooltest
