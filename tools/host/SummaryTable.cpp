/*
 * Reduces groups of receivers to rows and prints them as aligned text. addRow() adds up the
 * counters, keeps the fewest flows and the longest gap, and works out percentiles in milliseconds;
 * print() writes the rows in the order they were added.
 */
#include "host/SummaryTable.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tools {
namespace {

const char kHeader[] =
    "program              receivers failed flows     frames         MB    drops reorders checksum"
    "  zap_p50_ms  zap_p99_ms  lat_p50_ms  lat_p99_ms  gap_max_ms  gaps_1s";

std::string milliseconds(const std::optional<double>& ms) { return ms ? fmt::format("{:.2f}", *ms) : "-"; }

}  // namespace

int64_t nearestRank(std::vector<int64_t>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  rank = std::min(std::max<size_t>(rank, 1), values.size());
  return values[rank - 1];
}

void SummaryTable::addRow(const std::string& label, const std::vector<const ReceiverCheck*>& receivers) {
  Row row;
  row.label = label;
  row.receivers = receivers.size();
  // Starts at the maximum so the first receiver's count replaces it in the min below; an empty
  // group shows 0.
  row.flows = receivers.empty() ? 0 : UINT64_MAX;
  std::vector<int64_t> zaps;
  std::vector<uint64_t> latency;
  for (const ReceiverCheck* r : receivers) {
    if (!r->passed()) ++row.failed;
    row.frames += r->frames();
    row.bytes += r->bytes();
    row.drops += r->drops();
    row.reorders += r->reorders();
    row.checksum += r->checksumErrors();
    row.flows = std::min<uint64_t>(row.flows, r->flows());
    row.longestGapNs = std::max(row.longestGapNs, r->longestGapNs());
    row.longGaps += r->longGaps();
    // A receiver without a frame reports -1, which would pull the percentiles down.
    if (r->zapNs() >= 0) zaps.push_back(r->zapNs());
    // Merged before any percentile is taken, since a group's percentile cannot be had from those
    // of its receivers.
    r->latency().addTo(latency);
  }
  if (!zaps.empty()) {
    row.zapP50 = static_cast<double>(nearestRank(zaps, 0.50)) / 1e6;
    row.zapP99 = static_cast<double>(nearestRank(zaps, 0.99)) / 1e6;
  }
  if (mStamped && Histogram::total(latency) > 0) {
    row.latP50 = static_cast<double>(Histogram::percentile(latency, 0.50)) / 1e6;
    row.latP99 = static_cast<double>(Histogram::percentile(latency, 0.99)) / 1e6;
  }
  mRows.push_back(std::move(row));
}

void SummaryTable::print(std::FILE* out) const {
  fmt::print(out, "{}\n", kHeader);
  for (const Row& r : mRows) {
    // The widths follow kHeader's columns; a change to one needs the same change in the other.
    fmt::print(out,
               "{:<20} {:>9} {:>6} {:>5} {:>10} {:>10.1f} {:>8} {:>8} {:>8} {:>11} {:>11} {:>11} {:>11} {:>11.1f} {:>8}\n",
               r.label, r.receivers, r.failed, r.flows, r.frames, static_cast<double>(r.bytes) / 1e6, r.drops,
               r.reorders, r.checksum, milliseconds(r.zapP50), milliseconds(r.zapP99), milliseconds(r.latP50),
               milliseconds(r.latP99), static_cast<double>(r.longestGapNs) / 1e6, r.longGaps);
  }
}

}  // namespace tools
