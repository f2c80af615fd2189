/*
 * Gives the log tests a private file and a strict reader for its lines. TempLogFile picks a path,
 * hands it out for the log to write and reads the result back whole or split into lines. parseLine
 * then checks one line against the fixed layout and returns its fields, or nothing at the first
 * mismatch. Reading does not flush the log, so callers do that first.
 */
#pragma once
// Temporary log files and the line layout, for the log tests.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace logtest {

// A file name under the test temp dir, unique in this run; removed on exit.
class TempLogFile {
 public:
  explicit TempLogFile(const std::string& tag) {
    static std::atomic<int> counter{0};
    // The process id separates test processes running side by side, and the counter separates
    // files with the same tag within one process.
    mPath = ::testing::TempDir() + "ortolan_log_" + std::to_string(::getpid()) + "_" + tag + "_" +
            std::to_string(counter.fetch_add(1)) + ".log";
    // Process ids are reused, so a file left by an earlier run could bear this name.
    std::remove(mPath.c_str());
  }
  ~TempLogFile() { std::remove(mPath.c_str()); }
  TempLogFile(const TempLogFile&) = delete;
  TempLogFile& operator=(const TempLogFile&) = delete;

  const std::string& path() const { return mPath; }

  std::string contents() const {
    // Binary mode keeps the bytes as written, with no line-end translation.
    std::ifstream in(mPath, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(contents());
    for (std::string line; std::getline(in, line);) {
      result.push_back(line);
    }
    return result;
  }

 private:
  std::string mPath;
};

struct Line {
  std::string level;
  std::string module;
  uint32_t category;
  uint32_t tid;
  std::string text;
};

// Running past the end counts as a mismatch, so a short line is refused without reading beyond it.
inline bool isDigits(const std::string& s, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i) {
    // The cast matters for UTF-8 text: isdigit is undefined for negative values, which bytes from
    // 0x80 up have where char is signed.
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// Reads a token of [0-9a-f] / decimal digits ending in a space at pos.
inline std::optional<std::string> token(const std::string& s, size_t& pos, const char* allowed) {
  const size_t end = s.find(' ', pos);
  // The first character outside the allowed set must be the space itself. On failure pos is left
  // where it was.
  if (end == std::string::npos || end == pos || s.find_first_not_of(allowed, pos) != end) {
    return std::nullopt;
  }
  std::string t = s.substr(pos, end - pos);
  pos = end + 1;
  return t;
}

// "YYYY-MM-DD HH:MM:SS.mmm level__ 0xMODULE CATEGORY TID text"; no regex,
// whose recursion does not survive 64 KiB lines.
inline std::optional<Line> parseLine(const std::string& s) {
  // The order keeps compare() in range: it throws for a start beyond the end, but each digit check
  // before it proves the line reaches that far.
  const bool stamp = isDigits(s, 0, 4) && s.compare(4, 1, "-") == 0 && isDigits(s, 5, 2) && s.compare(7, 1, "-") == 0 &&
                     isDigits(s, 8, 2) && s.compare(10, 1, " ") == 0 && isDigits(s, 11, 2) && s.compare(13, 1, ":") == 0 &&
                     isDigits(s, 14, 2) && s.compare(16, 1, ":") == 0 && isDigits(s, 17, 2) &&
                     s.compare(19, 1, ".") == 0 && isDigits(s, 20, 3) && s.compare(23, 1, " ") == 0;
  // A valid stamp proves only 24 characters; the level and the compare at 31 need more.
  if (!stamp || s.size() < 32) {
    return std::nullopt;
  }
  std::string level = s.substr(24, 7);
  if (level != "debug  " && level != "warning" && level != "error  ") {
    return std::nullopt;
  }
  // Levels are padded to seven characters in the file, so "error  " is returned as "error".
  level.erase(level.find_last_not_of(' ') + 1);
  if (s.compare(31, 3, " 0x") != 0) {
    return std::nullopt;
  }
  // The stamp and its space take 24 characters, the level 7 and " 0x" 3, so the module digits
  // start at 34.
  size_t pos = 34;
  std::optional<std::string> module = token(s, pos, "0123456789abcdef");
  std::optional<std::string> category = token(s, pos, "0123456789");
  std::optional<std::string> tid = token(s, pos, "0123456789");
  if (!module || !category || !tid) {
    return std::nullopt;
  }
  // The text is the whole rest of the line, spaces included, and may be empty.
  return Line{level, "0x" + *module, static_cast<uint32_t>(std::stoul(*category)),
              static_cast<uint32_t>(std::stoul(*tid)), s.substr(pos)};
}

}  // namespace logtest
