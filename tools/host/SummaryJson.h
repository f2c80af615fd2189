#pragma once
// The host's summary as JSON, for scripts and dashboards: the table's rows
// with the table's column names (null where the table shows "-"), the run's
// settings and its result.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "host/SummaryTable.h"

namespace tools {

inline nlohmann::json rowJson(const SummaryTable::Row& row) {
  auto ms = [](const std::optional<double>& value) { return value ? nlohmann::json(*value) : nlohmann::json(); };
  return {{"program", row.label},       {"receivers", row.receivers},
          {"failed", row.failed},       {"flows", row.flows},
          {"frames", row.frames},       {"MB", static_cast<double>(row.bytes) / 1e6},
          {"bytes", row.bytes},         {"drops", row.drops},
          {"reorders", row.reorders},   {"checksum", row.checksum},
          {"zap_p50_ms", ms(row.zapP50)}, {"zap_p99_ms", ms(row.zapP99)},
          {"lat_p50_ms", ms(row.latP50)}, {"lat_p99_ms", ms(row.latP99)},
          {"gap_max_ms", static_cast<double>(row.longestGapNs) / 1e6}, {"gaps_1s", row.longGaps}};
}

// settings: the run's options, as the caller names them; rows labelled
// "total", "late" and "receiver0" go under their own keys, the programs'
// under "programs".
inline nlohmann::json summaryJson(const nlohmann::json& settings, const SummaryTable& table, bool passed,
                                  size_t failedReceivers, const std::vector<std::string>& hostFailures) {
  nlohmann::json out = {{"settings", settings}, {"programs", nlohmann::json::array()}};
  for (const SummaryTable::Row& row : table.rows()) {
    if (row.label == "total" || row.label == "late" || row.label == "receiver0") {
      out[row.label] = rowJson(row);
    } else {
      out["programs"].push_back(rowJson(row));
    }
  }
  out["result"] = {{"passed", passed}, {"failed_receivers", failedReceivers}, {"host_failures", hostFailures}};
  return out;
}

}  // namespace tools
