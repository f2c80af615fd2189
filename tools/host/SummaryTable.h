#pragma once
// The host's closing table: one row per group of receivers (a program, the
// late ones, all of them) with their tallies and zap and latency
// percentiles.
//
// Not thread-safe; the receivers' tallies may still change while a row is
// made, which is harmless once their deliveries have ended.

#include <cstdio>
#include <string>
#include <vector>

#include "host/ReceiverCheck.h"

namespace tools {

class SummaryTable {
 public:
  explicit SummaryTable(bool stamped) : mStamped(stamped) {}

  void addRow(const std::string& label, const std::vector<const ReceiverCheck*>& receivers);
  void print(std::FILE* out) const;

 private:
  const bool mStamped;             // constant: latency columns are filled
  std::vector<std::string> mRows;  // formatted
};

// The nearest-rank percentile q (0 to 1) of values; 0 when empty. Sorts.
int64_t nearestRank(std::vector<int64_t>& values, double q);

}  // namespace tools
