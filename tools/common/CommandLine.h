#pragma once
// The three tools' command lines on one parser: --opt value and --opt=value,
// a generated --help, --version, and one form for every refusal:
// "<tool>: <why> (see --help)", exit status 2.

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ortolan/Version.h"

namespace tools {

// The usage line and what the tool does come first, as a man page's
// synopsis and description; then the options; then the footer.
class ToolFormatter : public CLI::Formatter {
 public:
  // The options' group heading brings its own blank line.
  explicit ToolFormatter(std::string head) : mHead(head.substr(0, head.find_last_not_of('\n') + 1) + "\n") {
    column_width(26);
  }
  std::string make_description(const CLI::App*) const override { return std::string(); }
  std::string make_usage(const CLI::App*, std::string) const override { return mHead; }
  // A set of choices adds them after the type name, which lists them already
  // where it is "a|b": "realtime|max:{realtime,max}" reads "realtime|max".
  std::string make_option_opts(const CLI::Option* option) const override {
    std::string text = CLI::Formatter::make_option_opts(option);
    const size_t colon = text.find(":{");
    const size_t close = text.find('}', colon);
    if (colon != std::string::npos && close != std::string::npos && text.rfind('|', colon) != std::string::npos) {
      text.erase(colon, close + 1 - colon);
    }
    return text;
  }

 private:
  const std::string mHead;
};

// A number in [low, high], the whole text; a whole number when integer.
// Checked on the text, before CLI11 converts it, so that every refusal says
// the range: "--receivers must be 1 to 1000".
inline CLI::Validator numberIn(double low, double high, bool integer, const std::string& unit = std::string()) {
  auto show = [](double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", v);
    return std::string(text);
  };
  const std::string range = "must be " + std::string(integer ? "" : "a number of ") +
                            (unit.empty() ? "" : unit + " ") + show(low) + " to " + show(high);
  return CLI::Validator(
      [=](std::string& text) -> std::string {
        char* end = nullptr;
        errno = 0;
        const double value = std::strtod(text.c_str(), &end);
        const bool whole = !integer || (value == std::floor(value) && text.find_first_of(".eExXpP") == std::string::npos);
        if (text.empty() || end == text.c_str() || *end != '\0' || errno != 0 || !std::isfinite(value) ||
            value < low || value > high || !whole) {
          return range + ", not " + text;
        }
        return std::string();
      },
      std::string());
}

// The two ways both tools take the HTTP endpoints' bearer token.
inline void addHttpTokenOptions(CLI::App& app, std::string* token, std::string* tokenFile) {
  app.add_option("--http-token", *token,
                 "the bearer token every HTTP request must carry; needed\nto listen on anything but loopback")
      ->type_name("TOKEN");
  app.add_option("--http-token-file", *tokenFile,
                 "the same, read from the first line of FILE (kept out of\nthe process list)")
      ->type_name("FILE");
}

class CommandLine {
 public:
  // head: the usage line and the description; footer: after the options.
  CommandLine(const char* tool, std::string head, std::string footer) : mTool(tool), mApp(head) {
    mApp.formatter(std::make_shared<ToolFormatter>(std::move(head)));
    mApp.footer(std::move(footer));
    mApp.set_help_flag("-h,--help", "this text");
    mApp.set_version_flag("--version", std::string(tool) + " " + ORTOLAN_VERSION, "the tool's name and version");
    mApp.get_formatter()->label("REQUIRED", "(required)");
  }

  CLI::App& app() { return mApp; }

  // Nothing once the tool should run; else the exit status: 0 after --help
  // or --version (on standard output), 2 on a refusal (on standard error).
  std::optional<int> parse(int argc, char** argv) {
    try {
      mApp.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      std::fputs(mApp.help().c_str(), stdout);
      return 0;
    } catch (const CLI::CallForVersion& e) {
      std::printf("%s\n", e.what());
      return 0;
    } catch (const CLI::ArgumentMismatch& e) {
      return refuse(std::string(e.what()).substr(0, std::string(e.what()).find(':')) + " needs a value");
    } catch (const CLI::ParseError& e) {
      return refuse(message(e));
    }
    return std::nullopt;
  }

  // A refusal of the tool's own, after the parse: exit status 2.
  int refuse(const std::string& why) const {
    std::fprintf(stderr, "%s: %s (see --help)\n", mTool, why.c_str());
    return 2;
  }

 private:
  // CLI11 says "--x: must be ..."; the tools say "--x must be ...".
  static std::string message(const CLI::ParseError& e) {
    std::string text = e.what();
    const size_t colon = text.find(": must be ");
    if (colon != std::string::npos && text.compare(0, 2, "--") == 0) text.erase(colon, 1);
    return text;
  }

  const char* const mTool;
  CLI::App mApp;
};

}  // namespace tools
