/*
 * Gathers the figures of each program and renders them for the HTTP endpoints. The shared state is
 * summed up in snapshot() alone: it takes mLock, merges the checks that addReceiver() registered
 * and applies the delivering rule. metrics(), status(), page() and notDelivering() then work on
 * its copies without the lock. Their nowNs has to come from the same clock as the start time and
 * the times given to frameArrived(), since uptime and ages are plain differences.
 */
#include "host/HostStatus.h"

#include <algorithm>

#include "common/HtmlText.h"
#include "common/PrometheusText.h"
#include "ortolan/Version.h"

namespace tools {
namespace {

// Delivery latency buckets, in seconds.
const std::vector<double> kLatencyBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                            0.1,    0.25,  0.5,    1,     2.5,  5,     10};

double seconds(int64_t ns) { return static_cast<double>(ns) / 1e9; }

}  // namespace

HostStatus::HostStatus(std::vector<std::string> programs, bool stamped, int64_t startNs)
    : mStamped(stamped), mStartNs(startNs) {
  for (std::string& name : programs) {
    // On the heap one by one, because the atomics make a Program immovable and a growing vector
    // would have to move it.
    mPrograms.push_back(std::make_unique<Program>());
    mPrograms.back()->name = std::move(name);
  }
}

// Keeps the pointer without owning it. A receiver that does not play is left out altogether, so a
// program whose receivers all failed counts 0 of them and does not deliver. The lock is needed
// because an HTTP thread may be walking the same list in snapshot().
void HostStatus::addReceiver(size_t program, const ReceiverCheck* check, bool playing) {
  if (!playing || program >= mPrograms.size()) return;
  MutexLock hold(mLock);
  mPrograms[program]->checks.push_back(check);
}

// Holds mLock for the whole walk, which keeps the lists of checks still but not the tallies:
// frames go on arriving meanwhile, so the figures of one program may be a few frames apart.
std::vector<HostStatus::Snapshot> HostStatus::snapshot(int64_t nowNs) const {
  std::vector<Snapshot> out;
  MutexLock hold(mLock);
  for (const auto& program : mPrograms) {
    Snapshot s;
    s.name = program->name;
    s.receivers = program->checks.size();
    for (const ReceiverCheck* check : program->checks) {
      s.frames += check->frames();
      s.bytes += check->bytes();
      s.drops += check->drops();
      const uint64_t profiles = check->profiles();
      s.profiles += profiles;
      // A receiver's first profile is no change. Counted per receiver: two receivers with 1 and 3
      // profiles give 0 + 2 = 2 changes, where the sum of 4 less one would give 3.
      if (profiles > 1) s.profileChanges += profiles - 1;
      // Histograms share one bucket layout, so adding counts bucket by bucket gives the latency
      // over all receivers; their separate percentiles could not be combined like that.
      check->latency().addTo(s.latency);
    }
    const int64_t last = program->lastFrameNs.load(std::memory_order_relaxed);
    // A delivery thread may store a time later than the nowNs the caller took before; the age is
    // then 0 rather than negative, which would read as no frame yet.
    if (last > 0) s.lastFrameAgeNs = std::max<int64_t>(0, nowNs - last);
    // The age of -1 has to be ruled out by itself, as it too lies below kStaleNs. An age of
    // exactly 3 s no longer counts as delivering.
    s.delivering = s.receivers > 0 && s.lastFrameAgeNs >= 0 && s.lastFrameAgeNs < kStaleNs;
    s.liveClients = program->liveClients.load(std::memory_order_relaxed);
    s.liveCut = program->liveCut.load(std::memory_order_relaxed);
    s.liveBytes = program->liveBytes.load(std::memory_order_relaxed);
    out.push_back(std::move(s));
  }
  return out;
}

// Follows the same rule as the healthy flag of status(), so a program still waiting for its first
// frame is listed too.
std::vector<std::string> HostStatus::notDelivering(int64_t nowNs) const {
  std::vector<std::string> names;
  for (const Snapshot& s : snapshot(nowNs)) {
    if (!s.delivering) names.push_back(s.name);
  }
  return names;
}

std::string HostStatus::metrics(int64_t nowNs) const {
  PrometheusText out;
  out.family("ortolan_host_build_info", "gauge", "The host tool's version, as a label; always 1.");
  out.sample("ortolan_host_build_info", {{"version", ORTOLAN_VERSION}}, uint64_t{1});
  out.family("ortolan_host_uptime_seconds", "gauge", "Seconds since the host started.");
  out.sample("ortolan_host_uptime_seconds", {}, seconds(nowNs - mStartNs));

  // One snapshot serves all the families below, so that they agree with each other within a
  // scrape.
  const std::vector<Snapshot> programs = snapshot(nowNs);
  struct Counter {
    const char* name;
    const char* type;
    const char* help;
    // A pointer to member lets one loop write all these families; it fits only the uint64_t
    // fields, so the signed liveClients is written apart.
    uint64_t Snapshot::*field;
  };
  static const Counter kCounters[] = {
      {"ortolan_host_receivers", "gauge", "Receivers playing the program.", &Snapshot::receivers},
      {"ortolan_host_frames_delivered_total", "counter", "Frames delivered to the program's callbacks.",
       &Snapshot::frames},
      {"ortolan_host_bytes_delivered_total", "counter", "Bytes of frame data delivered to the program's callbacks.",
       &Snapshot::bytes},
      {"ortolan_host_frames_dropped_total", "counter",
       "Synthetic frames missing from the receivers' flows: a slow callback's queue dropping its oldest half, "
       "or a reconnection.",
       &Snapshot::drops},
      {"ortolan_host_profiles_delivered_total", "counter", "Profiles delivered to the program's callbacks.",
       &Snapshot::profiles},
      {"ortolan_host_profile_changes_total", "counter",
       "Profiles a receiver got after its first: each starts a new flow (the agent came back or changed the "
       "program).",
       &Snapshot::profileChanges},
      {"ortolan_host_live_clients_cut_total", "counter",
       "Live output clients cut off because they did not keep up.", &Snapshot::liveCut},
      {"ortolan_host_live_bytes_sent_total", "counter", "Bytes of MPEG-TS written to the live output clients.",
       &Snapshot::liveBytes},
  };
  // Families outside, programs inside: the Prometheus text format wants all samples of a family
  // together under its header.
  for (const Counter& counter : kCounters) {
    out.family(counter.name, counter.type, counter.help);
    for (const Snapshot& s : programs) out.sample(counter.name, {{"program", s.name}}, s.*counter.field);
  }
  out.family("ortolan_host_live_clients", "gauge", "Live output clients connected to the program.");
  for (const Snapshot& s : programs) {
    // Clamped before the cast, which would turn -1 into 18446744073709551615.
    out.sample("ortolan_host_live_clients", {{"program", s.name}}, static_cast<uint64_t>(std::max<int64_t>(0, s.liveClients)));
  }
  out.family("ortolan_host_program_delivering", "gauge",
             "1 while a receiver of the program got a frame within the last 3 seconds, else 0.");
  for (const Snapshot& s : programs) {
    out.sample("ortolan_host_program_delivering", {{"program", s.name}}, uint64_t{s.delivering ? 1u : 0u});
  }
  out.family("ortolan_host_last_frame_age_seconds", "gauge",
             "Seconds since a frame last reached a receiver of the program (none before the first frame).");
  for (const Snapshot& s : programs) {
    // Left out before the first frame, since an age of 0 would look like a frame that has just
    // arrived.
    if (s.lastFrameAgeNs >= 0) {
      out.sample("ortolan_host_last_frame_age_seconds", {{"program", s.name}}, seconds(s.lastFrameAgeNs));
    }
  }
  if (mStamped) {
    out.family("ortolan_host_delivery_latency_seconds", "histogram",
               "Time from the agent's send to the callback, for frames sent after their receiver's play.");
    for (const Snapshot& s : programs) {
      // Prometheus buckets are cumulative: each counts the samples up to its bound, those of the
      // smaller bounds included. A latency above 10 s enters only count and sum.
      std::vector<uint64_t> cumulative(kLatencyBounds.size(), 0);
      uint64_t count = 0;
      double sum = 0;
      for (size_t i = 0; i < s.latency.size(); ++i) {
        const uint64_t n = s.latency[i];
        if (n == 0) continue;
        // Each sample stands at the middle of its bucket, so the sum is approximate. A latency of
        // 3000000 ns lies in the bucket from 2883584, 131072 wide, and counts as 0.00294912 s: in
        // the bounds from 0.005 up, not in 0.0025.
        const double value = static_cast<double>(Histogram::valueOf(static_cast<int>(i))) / 1e9;
        count += n;
        sum += value * static_cast<double>(n);
        for (size_t b = 0; b < kLatencyBounds.size(); ++b) {
          if (value <= kLatencyBounds[b]) cumulative[b] += n;
        }
      }
      out.histogram("ortolan_host_delivery_latency_seconds", {{"program", s.name}}, kLatencyBounds, cumulative, count,
                    sum);
    }
  }
  return out.text();
}

nlohmann::json HostStatus::status(int64_t nowNs) const {
  nlohmann::json programs = nlohmann::json::array();
  // Stays true when there are no programs at all; otherwise a single one that does not deliver
  // makes it false.
  bool healthy = true;
  for (const Snapshot& s : snapshot(nowNs)) {
    healthy = healthy && s.delivering;
    // The null entries keep their keys in place for a reader while there is no value: no frame
    // yet, or no latency samples.
    nlohmann::json p = {{"program", s.name},
                        {"receivers", s.receivers},
                        {"delivering", s.delivering},
                        {"last_frame_age_s", nullptr},
                        {"frames", s.frames},
                        {"bytes", s.bytes},
                        {"drops", s.drops},
                        {"profiles", s.profiles},
                        {"profile_changes", s.profileChanges},
                        {"latency_p50_ms", nullptr},
                        {"latency_p99_ms", nullptr},
                        {"live_clients", std::max<int64_t>(0, s.liveClients)},
                        {"live_clients_cut", s.liveCut},
                        {"live_bytes", s.liveBytes}};
    if (s.lastFrameAgeNs >= 0) p["last_frame_age_s"] = seconds(s.lastFrameAgeNs);
    if (mStamped && Histogram::total(s.latency) > 0) {
      // Bucket middles in nanoseconds, divided by 1e6 for milliseconds.
      p["latency_p50_ms"] = static_cast<double>(Histogram::percentile(s.latency, 0.50)) / 1e6;
      p["latency_p99_ms"] = static_cast<double>(Histogram::percentile(s.latency, 0.99)) / 1e6;
    }
    programs.push_back(std::move(p));
  }
  return {{"version", ORTOLAN_VERSION},
          {"uptime_s", seconds(nowNs - mStartNs)},
          {"stamped", mStamped},
          {"healthy", healthy},
          {"programs", std::move(programs)}};
}

std::string HostStatus::page(int64_t nowNs) const {
  const std::vector<Snapshot> programs = snapshot(nowNs);
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"2\"><title>ortolan-host</title><style>"
      "body{font-family:sans-serif;margin:1.5em}table{border-collapse:collapse}"
      "th,td{padding:.3em .8em;border-bottom:1px solid #ccc;text-align:right}"
      "th:first-child,td:first-child{text-align:left}.up{color:#070}.down{color:#b00;font-weight:bold}"
      "</style></head><body><h1>ortolan-host</h1>\n<table id=\"programs\"><tr><th>program</th><th>state</th>"
      "<th>receivers</th><th>frames</th><th>MB</th><th>drops</th><th>profiles</th><th>last frame</th>"
      "<th>live clients</th><th>watch</th></tr>\n";
  for (const Snapshot& s : programs) {
    // Escaped once for all its uses in the row: the attribute, the cell and the link.
    const std::string name = htmlEscape(s.name);
    char numbers[256];
    // The largest values take 141 characters: four counts of 20 digits, 16 for the megabytes and
    // 45 of tags.
    std::snprintf(numbers, sizeof numbers, "<td>%llu</td><td>%llu</td><td>%.1f</td><td>%llu</td><td>%llu</td>",
                  static_cast<unsigned long long>(s.receivers), static_cast<unsigned long long>(s.frames),
                  static_cast<double>(s.bytes) / 1e6, static_cast<unsigned long long>(s.drops),
                  static_cast<unsigned long long>(s.profiles));
    char age[32] = "-";
    if (s.lastFrameAgeNs >= 0) std::snprintf(age, sizeof age, "%.1f s ago", seconds(s.lastFrameAgeNs));
    // The strings chosen by delivering also close the class attribute and its tag, so the quote
    // and bracket belong to both branches.
    html += "<tr class=\"program\" data-program=\"" + name + "\"><td>" + name + "</td><td class=\"" +
            (s.delivering ? "up\">delivering" : "down\">not delivering") + "</td>" + numbers + "<td>" + age +
            "</td><td>" + std::to_string(std::max<int64_t>(0, s.liveClients)) + "</td><td><a href=\"/live/" + name +
            ".ts\">/live/" + name + ".ts</a></td></tr>\n";
  }
  char uptime[64];
  std::snprintf(uptime, sizeof uptime, "%.0f", seconds(nowNs - mStartNs));
  html += std::string("</table>\n<p>version ") + ORTOLAN_VERSION + ", up " + uptime +
          " s. <a href=\"/metrics\">metrics</a> <a href=\"/status\">status</a> <a href=\"/healthz\">health</a></p>"
          "</body></html>\n";
  return html;
}

}  // namespace tools
