#pragma once
// The Prometheus text exposition format, version 0.0.4: each metric family
// once, with its # HELP and # TYPE lines, then its samples. Label values are
// escaped (backslash, double quote, line feed), as are HELP texts (backslash,
// line feed), so that any program name or error text is safe to put in.
//
// Not thread-safe: one writer builds one page.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tools {

class PrometheusText {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;

  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  static std::string escapeLabelValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '"') {
        out += "\\\"";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out;
  }

  static std::string escapeHelp(const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out;
  }

  // The HELP and TYPE lines of a family; each name once a page (a second
  // call for a name already begun does nothing, so loops may call it).
  // type: counter, gauge, histogram, summary or untyped.
  void family(const std::string& name, const std::string& type, const std::string& help) {
    if (!mFamilies.insert(name).second) return;
    mText += "# HELP " + name + " " + escapeHelp(help) + "\n";
    mText += "# TYPE " + name + " " + type + "\n";
  }

  void sample(const std::string& name, const Labels& labels, double value) {
    mText += name;
    appendLabels(labels);
    mText += ' ';
    mText += number(value);
    mText += '\n';
  }

  void sample(const std::string& name, const Labels& labels, uint64_t value) {
    mText += name;
    appendLabels(labels);
    mText += ' ';
    mText += std::to_string(value);
    mText += '\n';
  }

  // A histogram's samples: bounds ascending (the +Inf bucket is added),
  // cumulative[i] the observations at or below bounds[i], count all of them.
  void histogram(const std::string& name, const Labels& labels, const std::vector<double>& bounds,
                 const std::vector<uint64_t>& cumulative, uint64_t count, double sum) {
    for (size_t i = 0; i < bounds.size() && i < cumulative.size(); ++i) {
      Labels with = labels;
      with.emplace_back("le", number(bounds[i]));
      sample(name + "_bucket", with, cumulative[i]);
    }
    Labels inf = labels;
    inf.emplace_back("le", "+Inf");
    sample(name + "_bucket", inf, count);
    sample(name + "_sum", labels, sum);
    sample(name + "_count", labels, count);
  }

  const std::string& text() const { return mText; }

  // Shortest round-tripping form; the format's spellings of the specials.
  static std::string number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    // %.17g writes 0.1 as 0.10000000000000001; take the shortest that reads back.
    for (int precision = 1; precision < 17; ++precision) {
      char shorter[32];
      std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
      if (std::strtod(shorter, nullptr) == value) return shorter;
    }
    return buffer;
  }

 private:
  void appendLabels(const Labels& labels) {
    if (labels.empty()) return;
    mText += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) mText += ',';
      mText += labels[i].first;
      mText += "=\"";
      mText += escapeLabelValue(labels[i].second);
      mText += '"';
    }
    mText += '}';
  }

  std::string mText;
  std::set<std::string> mFamilies;
};

}  // namespace tools
