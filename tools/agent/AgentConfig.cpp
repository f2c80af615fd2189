/*
 * Turns a TOML file into a list of program specs, refusing the whole file at the first thing that
 * will not do. The parser's syntax errors are caught first, then unknown top-level keys, then each
 * table is read key by key and checked as a whole. Specs gather in a local list that replaces the
 * caller's only after the last table has passed. Each refusal leaves one message that begins with
 * the path, and with a line where one is known.
 */
#include "AgentConfig.h"

#include <toml++/toml.h>

#include <cmath>
#include <set>

namespace tools {
namespace agent {
namespace {

constexpr double kMaxTimeout = 3600;

std::string where(const std::string& path, const toml::source_region& source) {
  return path + ":" + std::to_string(source.begin.line);
}

// Fills *entry as it goes, so a refusal can leave it half written; the caller passes a fresh one
// for each table and drops it on false.
bool readProgram(const std::string& path, const toml::table& table, ProgramSpec* entry, std::string* error) {
  const auto refuse = [&](const toml::node& node, const std::string& key, const std::string& why) {
    *error = where(path, node.source()) + ": key '" + key + "': " + why;
    return false;
  };
  for (const auto& [key, node] : table) {
    const std::string name(key.str());
    if (name == "name") {
      const auto* text = node.as_string();
      if (text == nullptr || !parseProgramName(text->get(), entry)) {
        return refuse(node, name, "must be PID-CID, a PID of 1 to 4 characters and a decimal 32-bit CID");
      }
    } else if (name == "input") {
      const auto* text = node.as_string();
      if (text == nullptr || text->get().empty()) return refuse(node, name, "must be a URL, a file or \"synthetic\"");
      // An empty input stands for the synthetic source, which is why an empty string in the file
      // is refused and a missing key must be looked up in the table below.
      entry->input = text->get() == "synthetic" ? std::string() : text->get();
    } else if (name == "backup") {
      const auto* list = node.as_array();
      if (list == nullptr) return refuse(node, name, "must be a list of URLs or files");
      for (const toml::node& item : *list) {
        const auto* text = item.as_string();
        if (text == nullptr || text->get().empty() || text->get() == "synthetic") {
          return refuse(item, name, "each backup must be a URL or a file");
        }
        entry->backups.push_back(text->get());
      }
    } else if (name == "ts_program") {
      const auto* number = node.as_integer();
      if (number == nullptr || number->get() < 1 || number->get() > 65535) {
        return refuse(node, name, "must be a program number from 1 to 65535");
      }
      // The range was checked on TOML's 64-bit integer, so the narrowing loses nothing.
      entry->tsProgram = static_cast<int>(number->get());
    } else if (name == "loop") {
      const auto* flag = node.as_boolean();
      if (flag == nullptr) return refuse(node, name, "must be true or false");
      entry->loop = flag->get();
    } else if (name == "timeout") {
      // TOML keeps integers and floats apart: 5 arrives through the second test, 2.5 through the
      // first, and a string through neither.
      std::optional<double> seconds;
      if (const auto* f = node.as_floating_point()) seconds = f->get();
      if (const auto* i = node.as_integer()) seconds = static_cast<double>(i->get());
      // TOML can write nan, for which both range comparisons are false; isfinite stops it.
      if (!seconds || !std::isfinite(*seconds) || *seconds < 0.1 || *seconds > kMaxTimeout) {
        return refuse(node, name, "must be seconds from 0.1 to 3600");
      }
      entry->timeoutSeconds = *seconds;
    } else {
      return refuse(node, name, "unknown (name, input, backup, ts_program, loop and timeout are known)");
    }
  }
  if (entry->displayName.empty()) {
    *error = where(path, table.source()) + ": key 'name': missing";
    return false;
  }
  if (!table.contains("input")) {
    *error = where(path, table.source()) + ": key 'input': missing";
    return false;
  }
  // This waits until the loop is over, since backup may be visited before input, when entry->input
  // does not yet tell.
  if (entry->input.empty() && !entry->backups.empty()) {
    *error = where(path, table.source()) + ": key 'backup': a synthetic program has no backup";
    return false;
  }
  return true;
}

}  // namespace

bool loadAgentConfig(const std::string& path, std::vector<ProgramSpec>* programs, std::string* error) {
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    const toml::source_region& source = e.source();
    if (source.begin.line == 0) {
      *error = path + ": " + std::string(e.description());
    } else {
      *error = path + ":" + std::to_string(source.begin.line) + ":" + std::to_string(source.begin.column) + ": " +
               std::string(e.description());
    }
    return false;
  }
  std::vector<ProgramSpec> read;
  for (const auto& [key, node] : root) {
    if (key.str() != "program") {
      *error = where(path, node.source()) + ": key '" + std::string(key.str()) +
               "': unknown (the file holds [[program]] tables)";
      return false;
    }
  }
  const toml::node* list = root.get("program");
  // A single [program] table is no array and is refused here, as is program = [].
  if (list == nullptr || list->as_array() == nullptr || list->as_array()->empty()) {
    *error = path + ": no [[program]] table";
    return false;
  }
  std::set<std::string> names;
  for (const toml::node& node : *list->as_array()) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      *error = where(path, node.source()) + ": key 'program': must be [[program]] tables";
      return false;
    }
    ProgramSpec entry;
    if (!readProgram(path, *table, &entry, error)) return false;
    // Names are compared as parsed into displayName, not as written in the file.
    if (!names.insert(entry.displayName).second) {
      *error = where(path, table->source()) + ": key 'name': program given twice: " + entry.displayName;
      return false;
    }
    read.push_back(std::move(entry));
  }
  *programs = std::move(read);
  return true;
}

}  // namespace agent
}  // namespace tools
