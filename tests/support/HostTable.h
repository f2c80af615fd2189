#pragma once
// The host tool's closing table, read back by column name.

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace hosttable {

// One row of the table, by column name.
using Row = std::map<std::string, std::string>;

// The row whose first word is `label`, under the latest "program" header.
inline std::optional<Row> tableRow(const std::vector<std::string>& lines, const std::string& label) {
  std::vector<std::string> header;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.empty()) continue;
    if (words[0] == "program") {
      header = words;
    } else if (words[0] == label && !header.empty() && words.size() == header.size()) {
      Row row;
      for (size_t i = 1; i < words.size(); ++i) row[header[i]] = words[i];
      return row;
    }
  }
  return std::nullopt;
}

// The column's value, or all ones when the row has no such column.
inline uint64_t number(const Row& row, const std::string& column) {
  const auto it = row.find(column);
  return it == row.end() ? ~0ull : std::stoull(it->second);
}

}  // namespace hosttable
