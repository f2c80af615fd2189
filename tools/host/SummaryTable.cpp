#include "host/SummaryTable.h"

#include <algorithm>
#include <cmath>

namespace tools {
namespace {

const char kHeader[] =
    "program              receivers failed flows     frames         MB    drops reorders checksum"
    "  zap_p50_ms  zap_p99_ms  lat_p50_ms  lat_p99_ms";

std::string milliseconds(double ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ns / 1e6);
  return text;
}

}  // namespace

int64_t nearestRank(std::vector<int64_t>& values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  rank = std::min(std::max<size_t>(rank, 1), values.size());
  return values[rank - 1];
}

void SummaryTable::addRow(const std::string& label, const std::vector<const ReceiverCheck*>& receivers) {
  unsigned long long failed = 0, frames = 0, bytes = 0, drops = 0, reorders = 0, checksum = 0;
  unsigned long long flows = receivers.empty() ? 0 : ~0ull;
  std::vector<int64_t> zaps;
  std::vector<uint64_t> latency;
  for (const ReceiverCheck* r : receivers) {
    if (!r->passed()) ++failed;
    frames += r->frames();
    bytes += r->bytes();
    drops += r->drops();
    reorders += r->reorders();
    checksum += r->checksumErrors();
    flows = std::min<unsigned long long>(flows, r->flows());
    if (r->zapNs() >= 0) zaps.push_back(r->zapNs());
    r->latency().addTo(latency);
  }
  const bool haveLatency = mStamped && Histogram::total(latency) > 0;
  const std::string zap50 = zaps.empty() ? "-" : milliseconds(static_cast<double>(nearestRank(zaps, 0.50)));
  const std::string zap99 = zaps.empty() ? "-" : milliseconds(static_cast<double>(nearestRank(zaps, 0.99)));
  const std::string lat50 =
      haveLatency ? milliseconds(static_cast<double>(Histogram::percentile(latency, 0.50))) : "-";
  const std::string lat99 =
      haveLatency ? milliseconds(static_cast<double>(Histogram::percentile(latency, 0.99))) : "-";
  char row[512];
  std::snprintf(row, sizeof row, "%-20s %9zu %6llu %5llu %10llu %10.1f %8llu %8llu %8llu %11s %11s %11s %11s",
                label.c_str(), receivers.size(), failed, flows, frames, static_cast<double>(bytes) / 1e6, drops,
                reorders, checksum, zap50.c_str(), zap99.c_str(), lat50.c_str(), lat99.c_str());
  mRows.push_back(row);
}

void SummaryTable::print(std::FILE* out) const {
  std::fprintf(out, "%s\n", kHeader);
  for (const std::string& row : mRows) std::fprintf(out, "%s\n", row.c_str());
}

}  // namespace tools
