/*
 * Renders one list of program snapshots in three forms: Prometheus text, JSON and an HTML page,
 * plus the names of the programs that are down. The functions only read the snapshots and keep no
 * state between calls, so outputs made from the same list agree with each other. Optional facts
 * follow shared rules: a negative time means not known yet, an absent ts means no transport stream
 * figures, and live is false for a synthetic program, which has no input to measure. Each form
 * shows such a gap in its own way: a missing sample, a JSON null, or a dash or missing row.
 */
#include "AgentReport.h"

#include <cstdio>

#include "common/HtmlText.h"
#include "common/PrometheusText.h"
#include "ortolan/Version.h"

namespace tools {
namespace agent {
namespace {

using Snapshot = ProgramStats::Snapshot;
// In the order of Snapshot's frames and bytes arrays: index 0 is video, 1 is audio.
const char* const kKinds[2] = {"video", "audio"};

// Rounds to the given number of decimals: fixed(2.064, 2) is "2.06", fixed(12.6, 0) is "13". Text
// beyond 63 characters would be cut.
std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

}  // namespace

// Keeps the order of the snapshots; the result is empty when all are up, and also when there are
// no programs.
std::vector<std::string> programsNotUp(const Snapshots& programs) {
  std::vector<std::string> names;
  for (const Snapshot& s : programs) {
    if (!s.up) names.push_back(s.name);
  }
  return names;
}

// Declares each metric family once, then adds a sample per program that has the figure. A family
// is declared even when no program has a sample for it, so its help text is there from the first
// scrape. Flags and counts are passed as uint64_t, times and rates as doubles.
std::string agentMetrics(const Snapshots& programs, double uptimeS) {
  PrometheusText out;
  out.family("ortolan_agent_build_info", "gauge", "The agent's version, as a label; always 1.");
  out.sample("ortolan_agent_build_info", {{"version", ORTOLAN_VERSION}}, uint64_t{1});
  out.family("ortolan_agent_uptime_seconds", "gauge", "Seconds since the agent started.");
  out.sample("ortolan_agent_uptime_seconds", {}, uptimeS);

  // For figures that each program has, synthetic ones included: value is called once per snapshot
  // and its return type sets the sample's type. Families that must skip some programs are written
  // out as loops below.
  const auto each = [&](const char* name, const char* type, const char* help, auto value) {
    out.family(name, type, help);
    for (const Snapshot& s : programs) out.sample(name, {{"program", s.name}}, value(s));
  };
  each("ortolan_agent_input_up", "gauge",
       "1 while the program's input serves (synthetic programs always), else 0.",
       [](const Snapshot& s) { return uint64_t{s.up ? 1u : 0u}; });
  each("ortolan_agent_input_index", "gauge",
       "The input serving or being tried: 0 the primary, 1 and on the backups in their order.",
       [](const Snapshot& s) { return static_cast<uint64_t>(s.inputIndex); });
  each("ortolan_agent_reconnects_total", "counter",
       "Inputs opened after the first: after a loss, a switch to a backup or back to the primary.",
       [](const Snapshot& s) { return s.reconnects; });
  each("ortolan_agent_input_errors_total", "counter", "Inputs that failed to open or were lost.",
       [](const Snapshot& s) { return s.errors; });
  each("ortolan_agent_plugins_connected", "gauge", "Plug-in connections to the program now.",
       [](const Snapshot& s) { return static_cast<uint64_t>(s.plugins); });

  out.family("ortolan_agent_received_frames_total", "counter", "Frames read from the program's input, by kind.");
  for (const Snapshot& s : programs) {
    // A synthetic program reads no input, so it gets no sample at all here; a 0 would look like an
    // input that has stalled.
    if (!s.live) continue;
    for (int k = 0; k < 2; ++k) {
      out.sample("ortolan_agent_received_frames_total", {{"program", s.name}, {"kind", kKinds[k]}}, s.frames[k]);
    }
  }
  out.family("ortolan_agent_received_bytes_total", "counter", "Bytes of frame data read from the input, by kind.");
  for (const Snapshot& s : programs) {
    if (!s.live) continue;
    for (int k = 0; k < 2; ++k) {
      out.sample("ortolan_agent_received_bytes_total", {{"program", s.name}, {"kind", kKinds[k]}}, s.bytes[k]);
    }
  }
  // Prometheus's base unit is the byte: the bit rate over 8.
  out.family("ortolan_agent_input_rate_bytes_per_second", "gauge",
             "The input's bit rate in bytes: its frame data over the last second, all streams; 0 after 2 s without "
             "data.");
  out.family("ortolan_agent_key_frame_interval_seconds", "gauge",
             "Time between the last two video key frames, by their time stamps.");
  out.family("ortolan_agent_last_key_frame_age_seconds", "gauge", "Seconds since the last video key frame came in.");
  for (const Snapshot& s : programs) {
    if (!s.live) continue;
    const PrometheusText::Labels labels = {{"program", s.name}};
    // An input of 8000000 bit/s is reported as 1000000.
    out.sample("ortolan_agent_input_rate_bytes_per_second", labels, s.bitrate / 8);
    // Negative until the value is known; leaving the sample out keeps a -1 from entering graphs
    // and averages. The age can be known while the interval is not, as the interval needs two key
    // frames, hence the separate tests.
    if (s.keyInterval >= 0) out.sample("ortolan_agent_key_frame_interval_seconds", labels, s.keyInterval);
    if (s.keyAgeS >= 0) out.sample("ortolan_agent_last_key_frame_age_seconds", labels, s.keyAgeS);
  }
  out.family("ortolan_agent_last_error_info", "gauge",
             "The program's last input error, as a label; always 1. Absent before the first.");
  out.family("ortolan_agent_last_error_age_seconds", "gauge", "Seconds since the program's last input error.");
  for (const Snapshot& s : programs) {
    // A negative age means no error so far. The text travels as a label because a sample's value
    // can only be a number; the age has its own family, so that the changing number stays out of
    // the labels.
    if (s.lastErrorAgeS < 0) continue;
    out.sample("ortolan_agent_last_error_info", {{"program", s.name}, {"error", s.lastError}}, uint64_t{1});
    out.sample("ortolan_agent_last_error_age_seconds", {{"program", s.name}}, s.lastErrorAgeS);
  }

  // The transport checks, for the programs whose input is an MPEG-TS.
  struct TsCounter {
    const char* name;
    const char* help;
    // A pointer to member: it names which counter to read, and is applied to each program's own
    // TsCounters in the loop below.
    uint64_t TsCounters::*field;
  };
  // One row per plain counter; a new row is all that another uint64_t field of TsCounters needs to
  // be exported. The sync state and the errors by PID have other shapes and are handled apart.
  static const TsCounter kTs[] = {
      {"ortolan_agent_ts_packets_total", "TS packets taken in sync.", &TsCounters::packets},
      {"ortolan_agent_ts_sync_losses_total", "TS sync lost: two packets in a row without the sync byte.",
       &TsCounters::syncLosses},
      {"ortolan_agent_ts_sync_byte_errors_total", "TS packets without the sync byte while in sync.",
       &TsCounters::syncByteErrors},
      {"ortolan_agent_ts_pat_errors_total",
       "PAT errors: more than 0.5 s without a PAT (one per 0.5 s), another table on PID 0, or PID 0 scrambled.",
       &TsCounters::patErrors},
      {"ortolan_agent_ts_pmt_errors_total",
       "PMT errors: more than 0.5 s without the PMT of a program the PAT lists (one per 0.5 s), or it scrambled.",
       &TsCounters::pmtErrors},
  };
  out.family("ortolan_agent_ts_in_sync", "gauge", "1 while the TS input is in sync (5 sync bytes in a row), else 0.");
  for (const Snapshot& s : programs) {
    // Needs up as well: when the input is lost, the counters may still hold the last sync state,
    // and an input that is down must read 0.
    if (s.ts) out.sample("ortolan_agent_ts_in_sync", {{"program", s.name}}, uint64_t{s.ts->inSync && s.up ? 1u : 0u});
  }
  for (const TsCounter& counter : kTs) {
    out.family(counter.name, "counter", counter.help);
    for (const Snapshot& s : programs) {
      if (s.ts) out.sample(counter.name, {{"program", s.name}}, (*s.ts).*counter.field);
    }
  }
  out.family("ortolan_agent_ts_continuity_errors_total", "counter",
             "Continuity-count errors (lost, repeated or reordered packets), by PID in decimal; every PID seen.");
  for (const Snapshot& s : programs) {
    if (!s.ts) continue;
    // One sample per PID in the map, so the number of series grows with the PIDs seen. This pid is
    // the packet identifier inside the transport stream, not the PID in a program's name.
    for (const auto& [pid, errors] : s.ts->continuityErrorsByPid) {
      out.sample("ortolan_agent_ts_continuity_errors_total", {{"program", s.name}, {"pid", std::to_string(pid)}},
                 errors);
    }
  }
  return out.text();
}

// Builds the same figures as JSON, one object per program in snapshot order. Each program has the
// same keys whatever its state: what is not known is null, so a reader need not test for missing
// keys.
nlohmann::json agentStatus(const Snapshots& programs, double uptimeS) {
  nlohmann::json list = nlohmann::json::array();
  // Stays true for an empty list; a single program that is down makes it false.
  bool healthy = true;
  for (const Snapshot& s : programs) {
    healthy = healthy && s.up;
    // Turns the negative "not known" marker into null; 0 is a real value and stays, such as the
    // age of a key frame that has just arrived.
    const auto known = [](double value) { return value >= 0 ? nlohmann::json(value) : nlohmann::json(nullptr); };
    // The byte and frame counts are zeros, not null, for a synthetic program; "live" tells a
    // reader which case it is. The bit rate is in bits here, unlike in the metrics.
    nlohmann::json p = {{"program", s.name},
                        {"up", s.up},
                        {"live", s.live},
                        {"input", s.input},
                        {"input_index", s.inputIndex},
                        {"inputs", s.inputs},
                        {"reconnects", s.reconnects},
                        {"errors", s.errors},
                        {"last_error", s.lastErrorAgeS >= 0 ? nlohmann::json(s.lastError) : nlohmann::json(nullptr)},
                        {"last_error_age_s", known(s.lastErrorAgeS)},
                        {"video", {{"frames", s.frames[0]}, {"bytes", s.bytes[0]}}},
                        {"audio", {{"frames", s.frames[1]}, {"bytes", s.bytes[1]}}},
                        {"bitrate_bps", s.bitrate},
                        {"key_frame_interval_s", known(s.keyInterval)},
                        {"last_key_frame_age_s", known(s.keyAgeS)},
                        {"plugins", s.plugins},
                        {"thumbnail", s.picture ? nlohmann::json("/thumb/" + s.name + ".jpg") : nlohmann::json(nullptr)},
                        {"ts", nullptr}};
    if (s.ts) {
      // Made an object from the start, so that a stream with no PIDs yet gives {} instead of null.
      // JSON keys must be strings, hence the decimal text.
      nlohmann::json byPid = nlohmann::json::object();
      for (const auto& [pid, errors] : s.ts->continuityErrorsByPid) byPid[std::to_string(pid)] = errors;
      // Replaces the null set above; in_sync follows the same rule as the metric, false while the
      // input is down.
      p["ts"] = {{"in_sync", s.ts->inSync && s.up},
                 {"packets", s.ts->packets},
                 {"sync_losses", s.ts->syncLosses},
                 {"sync_byte_errors", s.ts->syncByteErrors},
                 {"continuity_errors", s.ts->continuityErrors},
                 {"continuity_errors_by_pid", std::move(byPid)},
                 {"pat_errors", s.ts->patErrors},
                 {"pmt_errors", s.ts->pmtErrors}};
    }
    list.push_back(std::move(p));
  }
  return {{"version", ORTOLAN_VERSION}, {"uptime_s", uptimeS}, {"healthy", healthy}, {"programs", std::move(list)}};
}

// Builds the whole page as one string, with its style inline and no script; the browser loads it
// again every refreshS seconds through the meta tag. An empty list gives "0 of 0 programs up" and
// no cards.
std::string agentPage(const Snapshots& programs, double uptimeS, int refreshS) {
  size_t up = 0;
  for (const Snapshot& s : programs) up += s.up ? 1 : 0;
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refreshS) + "\">"
      "<title>ortolan-agent</title><style>"
      "body{font-family:sans-serif;margin:1.5em;background:#f4f4f4;color:#222}"
      "h1{font-size:1.4em;margin:0 0 .2em}p.summary{margin:0 0 1em;color:#555}"
      "#programs{display:flex;flex-wrap:wrap;gap:1em}"
      ".program{background:#fff;border:1px solid #ccc;border-radius:6px;width:330px;padding:.6em}"
      ".program.down{border-color:#b00}"
      ".picture{width:320px;height:180px;background:#222;color:#aaa;display:flex;align-items:center;"
      "justify-content:center;overflow:hidden}.picture img{max-width:320px;max-height:180px}"
      ".name{font-weight:bold;font-size:1.1em;margin:.4em 0 .1em}"
      ".state{font-weight:bold}.up .state{color:#070}.down .state{color:#b00}"
      "table{border-collapse:collapse;width:100%;font-size:.9em}td{padding:.1em .3em}"
      "td:last-child{text-align:right}.error{color:#b00;font-size:.85em;word-break:break-all}"
      "</style></head><body><h1>ortolan-agent</h1>\n<p class=\"summary\">" +
      std::to_string(up) + " of " + std::to_string(programs.size()) + " programs up &middot; version " +
      ORTOLAN_VERSION + " &middot; up " + fixed(uptimeS, 0) + " s &middot; <a href=\"/metrics\">metrics</a> "
      "<a href=\"/status\">status</a> <a href=\"/healthz\">health</a></p>\n<div id=\"programs\">\n";
  for (const Snapshot& s : programs) {
    // Escaped once here, as it goes into attributes, the picture's address and plain text below.
    const std::string name = htmlEscape(s.name);
    html += "<div class=\"program " + std::string(s.up ? "up" : "down") + "\" data-program=\"" + name + "\">";
    html += "<div class=\"picture\">";
    // The image is linked only when there is a picture, so the browser does not ask for one that
    // does not exist; the text in its place tells a live input still without a key frame from a
    // synthetic program.
    if (s.picture) {
      html += "<img src=\"/thumb/" + name + ".jpg\" alt=\"the last key frame of " + name + "\">";
    } else {
      html += s.live ? "no key frame yet" : "no picture (synthetic)";
    }
    html += "</div><div class=\"name\">" + name + "</div><div class=\"state\">" +
            std::string(s.up ? "up" : "down") + "</div><table>";
    // Puts both texts into the page as they are, so a caller must escape what comes from outside:
    // the input below is escaped, while the other values are numbers and fixed words.
    const auto row = [&](const std::string& label, const std::string& value) {
      html += "<tr><td>" + label + "</td><td>" + value + "</td></tr>";
    };
    // Index 0 is the primary and gets no remark; index 1 adds " (backup 1)".
    row("input", htmlEscape(s.input) + (s.inputIndex > 0 ? " (backup " + std::to_string(s.inputIndex) + ")" : ""));
    row("plug-ins", std::to_string(s.plugins));
    if (s.live) {
      // 2064000 bit/s reads "2.06 Mbit/s".
      row("bit rate", fixed(s.bitrate / 1e6, 2) + " Mbit/s");
      // A dash keeps the row in place while the interval is unknown, so the table does not change
      // its height on a later refresh.
      row("key frames", s.keyInterval >= 0 ? "every " + fixed(s.keyInterval, 2) + " s" : "-");
      row("last key frame", s.keyAgeS >= 0 ? fixed(s.keyAgeS, 1) + " s ago" : "-");
      row("reconnects", std::to_string(s.reconnects));
    }
    if (s.ts) {
      // The page shows both kinds of table error as one sum, 2 PAT and 3 PMT errors as 5; the
      // metrics and the JSON keep them apart.
      uint64_t tables = s.ts->patErrors + s.ts->pmtErrors;
      row("TS continuity errors", std::to_string(s.ts->continuityErrors));
      row("TS sync losses", std::to_string(s.ts->syncLosses));
      row("TS PAT/PMT errors", std::to_string(tables));
    }
    html += "</table>";
    // Does not depend on up: after a recovery the last error stays on the card, and its age shows
    // how old it is.
    if (s.lastErrorAgeS >= 0) {
      html += "<div class=\"error\">" + htmlEscape(s.lastError) + " (" + fixed(s.lastErrorAgeS, 0) + " s ago)</div>";
    }
    html += "</div>\n";
  }
  html += "</div></body></html>\n";
  return html;
}

}  // namespace agent
}  // namespace tools
