#pragma once

#include <optional>
#include <string>

namespace testhost {

// The value of one sample of a metrics page, e.g. ortolan_agent_input_up{program="x"}.
inline std::optional<double> metricSample(const std::string& metrics, const std::string& series) {
  const size_t at = metrics.find("\n" + series + " ");
  if (at == std::string::npos) return std::nullopt;
  return std::stod(metrics.substr(at + series.size() + 2));
}

}  // namespace testhost
