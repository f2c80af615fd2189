#pragma once
// The host's closing table: one row per group of receivers (a program, the
// late ones, all of them) with their tallies and zap and latency
// percentiles, printed as text or written as JSON.
//
// Not thread-safe; the receivers' tallies may still change while a row is
// made, which is harmless once their deliveries have ended.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/ReceiverCheck.h"

namespace tools {

class SummaryTable {
 public:
  struct Row {
    std::string label;
    uint64_t receivers = 0;
    uint64_t failed = 0;
    uint64_t flows = 0;  // the fewest any receiver of the row had
    uint64_t frames = 0;
    uint64_t bytes = 0;
    uint64_t drops = 0;
    uint64_t reorders = 0;
    uint64_t checksum = 0;
    int64_t longestGapNs = 0;  // the longest any receiver of the row had
    uint64_t longGaps = 0;     // gaps over a second, all receivers together
    // Milliseconds; none without a sample.
    std::optional<double> zapP50, zapP99, latP50, latP99;
  };

  explicit SummaryTable(bool stamped) : mStamped(stamped) {}

  void addRow(const std::string& label, const std::vector<const ReceiverCheck*>& receivers);
  void print(std::FILE* out) const;
  const std::vector<Row>& rows() const { return mRows; }

 private:
  bool mStamped;  // latency columns are filled; set once
  std::vector<Row> mRows;
};

// The nearest-rank percentile q (0 to 1) of values; 0 when empty. Sorts.
int64_t nearestRank(std::vector<int64_t>& values, double q);

}  // namespace tools
