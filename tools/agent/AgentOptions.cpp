/*
 * Turns argv into AgentOptions in two stages. The command-line library first checks and stores
 * single values; then a walk over the options in the order they were typed pairs each --input with
 * its --program, and the three modes (--program, --config, --reload) are kept apart. A refusal
 * returns its exit status at once, so *options is complete only when nothing is returned. With
 * --config just the path is kept and the program list stays empty; with --reload the function
 * returns before the rate and the faults are stored.
 */
#include "AgentOptions.h"

#include "AgentProcess.h"

#include <cctype>
#include <cstdlib>
#include <string>

#include "agent/AgentNames.h"
#include "common/CommandLine.h"
#include "receiver/ProgramId.h"

namespace tools {
namespace agent {
namespace {

// In bytes; as hex text that is 131072 digits.
constexpr size_t kMaxBadEnvelope = 65536;

std::string head() {
  return std::string(
             "usage: ortolan-agent --program PID-CID [--input URL] [--program PID-CID ...] [options]\n"
             "       ortolan-agent --config FILE [options]\n"
             "       ortolan-agent --reload PID\n"
             "\n") +
         tools::agent::kServingHelp +
         "A config file that will not do ends the agent with status 78 (EX_CONFIG), which\n"
         "its service does not restart on; other failures to start exit 1.\n"
         "\n";
}

// Goes on in the middle of the sentence that footer() begins with kReadyHelp, hence the comma at
// its start.
const char kFooterRest[] =
    ", then\n"
    "\"client connected NAME\" and \"client gone NAME\" per connection.\n"
    "\n"
    "Profile: the synthetic source has a video stream (main type 0, stream 0) and an\n"
    "audio stream (main type 1, stream 1); a file one descriptor per video (main type 0)\n"
    "and audio (main type 1) stream, stream number = stream index. Format words:\n"
    "  video: codec, width, height, frame rate num, den, bit rate, pts clock, gop\n"
    "  audio: codec, sample rate, channels, samples per frame, bit rate, pts clock\n"
    "codec is a FourCC, first character in the lowest byte: ORTL (synthetic), H264,\n"
    "HEVC, MP4V, MPG2, AAC , MP3 , MP2 , AC3 , OPUS, or 0; pts clock is 90000. Extra\n"
    "data: the codec's (for H.264, SPS and PPS as Annex B). Frames: pts in 90 kHz,\n"
    "flags bit 0 = key frame, stream number as in the profile; synthetic data is\n"
    "tools/common/SyntheticFrame.h with a new epoch per connection.\n";

std::string footer() {
  return std::string("stdout: \"ready\" once ") + tools::agent::kReadyHelp + kFooterRest;
}

}  // namespace

// Checks the whole text before the first write, so a false return leaves *program as it was.
// "ABCD-1234" gives pid "abcd" and cid 1234; input, backups and the other fields are not touched.
bool parseProgramName(const std::string& text, ProgramSpec* program) {
  const size_t dash = text.find('-');
  // The first dash splits the text, so a PID cannot hold one: "ab-1-2" leaves "1-2" as the digits
  // and is refused below. A dash at 4 means a PID of 4 bytes, the longest taken.
  if (dash == std::string::npos || dash == 0 || dash > 4) return false;
  const std::string digits = text.substr(dash + 1);
  // The cap of ten digits keeps stoull from throwing: the largest, 9999999999, fits 64 bits. The
  // range check after it then refuses 4294967296, one past the largest CID. Leading zeros count
  // towards the ten.
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const uint64_t cid = std::stoull(digits);
  if (cid > UINT32_MAX) return false;
  program->pid = text.substr(0, dash);
  // The plug-in lower-cases the URL it is asked to play.
  for (char& c : program->pid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  program->cid = static_cast<uint32_t>(cid);
  // Built from the lower-cased pid, so "AB-1" and "ab-1" get the same display name; the check for
  // a program given twice compares these names.
  const Pelvane::Ortolan::ProgramId id(program->pid, program->cid);
  program->displayName = Pelvane::Ortolan::AgentDisplayName(id.GetId(), id.GetCID());
  return true;
}

namespace {

// Reads two digits per byte: "ff05" becomes 255 and 5. The size is checked before anything is
// stored, but a bad digit is found on the way, so after false *bytes may hold the bytes before it.
bool parseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > kMaxBadEnvelope) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const char pair[3] = {text[i], text[i + 1], 0};
    // strtoul alone would accept a blank or a sign, such as "+5", and would stop quietly at a bad
    // second digit.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      return false;
    }
    bytes->push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
  }
  return true;
}

}  // namespace

std::optional<int> parseAgentOptions(int argc, char** argv, AgentOptions* options) {
  *options = AgentOptions();
  tools::CommandLine line("ortolan-agent", head(), footer());
  CLI::App& app = line.app();
  std::vector<std::string> programs, inputs;
  // These wait outside *options because they still have to become an enum, bytes or optionals,
  // once it is known that they were given.
  std::string rate = "realtime", badEnvelope;
  uint64_t closeAfter = 0, closeMidBody = 0, stallMidBody = 0, faultyConnections = 0;
  double duration = 0;
  const auto count = [](uint64_t low, uint64_t high) {
    return tools::numberIn(static_cast<double>(low), static_cast<double>(high), true);
  };
  // allow_extra_args(false) gives each --program exactly one value. Without it a vector option
  // would also swallow the words after it, and the walk over parse_order() below could no longer
  // match appearances to values by counting.
  CLI::Option* program =
      app.add_option("--program", programs,
                     "a program to serve (repeatable; PID of 1 to 4 characters,\nserved lower-cased; CID a "
                     "decimal 32-bit number)")
          ->type_name("PID-CID")
          ->allow_extra_args(false);
  CLI::Option* input = app.add_option("--input", inputs,
                                      "serve the program named just before from this input: a\nlibavformat URL "
                                      "(udp, rtp, srt, rtmp, rtsp, http HLS) or a\nmedia file, looped at its own "
                                      "pace; it needs a video stream\nin H.264, HEVC, MPEG-4 part 2 or MPEG-2")
                           ->type_name("URL")
                           ->allow_extra_args(false);
  CLI::Option* config =
      app.add_option("--config", options->configPath,
                     "serve the programs of this TOML file, one [[program]] table\neach (README, \"Live "
                     "sources\"); a reload reads it again")
          ->type_name("FILE");
  CLI::Option* reload =
      app.add_option("--reload", options->reloadPid,
                     "have the running agent of that process id read its config\nfile again, and exit")
          ->type_name("PID");
  app.add_option("--log-level", options->logLevel, "the agent's records on standard error (info)")
      ->check(CLI::IsMember({"debug", "info", "warning", "error"}))
      ->type_name("debug|info|warning|error");
  app.add_option("--fps", options->fps, "synthetic video frames per second (25)")->check(count(1, 1000))->type_name("N");
  app.add_option("--gop", options->gop, "synthetic frames per key-frame group (25)")
      ->check(count(1, 100000))
      ->type_name("N");
  app.add_option("--bitrate", options->bitrate,
                 "synthetic video bit rate (2000000); key frames are 4 times\nthe size of the others")
      ->check(count(0, 10000000000ull))
      ->type_name("BPS");
  app.add_option("--audio-fps", options->audioFps, "synthetic audio frames per second (50), 64 kbit/s")
      ->check(count(1, 1000))
      ->type_name("N");
  app.add_option("--rate", rate, "pace frames by their time, or send as fast as the\nconnection takes them (realtime)")
      ->check(CLI::IsMember({"realtime", "max"}))
      ->type_name("realtime|max");
  app.add_flag("--stamp", options->stamp,
               "put the steady clock's nanoseconds at send time in each\nframe's aux value (else 0)");
  CLI::Option* closeAfterOption =
      app.add_option("--close-after", closeAfter,
                     "fault: close each connection after N messages (profile\nincluded; 0 closes at once)")
          ->check(count(0, UINT64_MAX))
          ->type_name("N");
  CLI::Option* closeMidBodyOption =
      app.add_option("--close-mid-body", closeMidBody,
                     "fault: write only the first half of the N-th message of each\nconnection (the profile is the "
                     "1st), then close")
          ->check(count(1, UINT64_MAX))
          ->type_name("N");
  CLI::Option* stallMidBodyOption =
      app.add_option("--stall-mid-body", stallMidBody,
                     "fault: write only the first half of the N-th message of each\nconnection, print \"stalled "
                     "NAME\" and write nothing more,\nso that a kill cuts the message")
          ->check(count(1, UINT64_MAX))
          ->type_name("N");
  app.add_option("--bad-envelope", badEnvelope,
                 "fault: after the profile, write these raw bytes\n(e.g. ffffffff05000000; not counted as a "
                 "message), then\ngo on with the frames")
      ->type_name("HEX");
  CLI::Option* faultyOption =
      app.add_option("--faulty-connections", faultyConnections,
                     "the faults above hit only the first N connections of each\nprogram; later ones are served "
                     "normally (default: all)")
          ->check(count(0, UINT64_MAX))
          ->type_name("N");
  // At most a year: the wait is kept in signed nanoseconds.
  CLI::Option* durationOption =
      app.add_option("--duration", duration, "exit after that long (default: until stopped)")
          ->check(tools::numberIn(0.000001, 31536000, false, "seconds"))
          ->type_name("SECONDS");
  std::string httpTokenFile;
  app.add_option("--http", options->http,
                 "serve /metrics, /status, /healthz, a status page at / and\nthumbnails at /thumb/PID-CID.jpg; port 0 "
                 "takes a free one;\nprints \"http ADDR:PORT\" before \"ready\"")
      ->type_name("ADDR:PORT");
  tools::addHttpTokenOptions(app, &options->httpToken, &httpTokenFile);
  // A status here means that help was written or the line refused; the checks below need values
  // that were parsed in full.
  if (const std::optional<int> status = line.parse(argc, argv)) return status;
  {
    std::string why;
    // Runs before the modes are told apart, so its refusals apply with --config and --reload too.
    if (!tools::checkHttpOptions(options->http, httpTokenFile, tools::agent::httpRefusal(), &options->httpToken,
                                 &options->httpAddress, &why)) {
      return line.refuse(why);
    }
  }

  // Each --input belongs to the --program just before it.
  size_t programsSeen = 0, inputsSeen = 0;
  // parse_order() tells which option came, not its value, so the two counters pick the value. For
  // "--program ab-1 --program cd-2 --input x" the walk takes programs[0], programs[1] and then
  // inputs[0], and x goes to cd-2, while ab-1 keeps the synthetic source.
  for (const CLI::Option* option : app.parse_order()) {
    if (option == program) {
      ProgramSpec spec;
      const std::string& text = programs[programsSeen++];
      if (!parseProgramName(text, &spec)) {
        return line.refuse("--program must be PID-CID, a PID of 1 to 4 characters and a decimal 32-bit CID, not " +
                           text);
      }
      for (const ProgramSpec& other : options->programs) {
        // Compares display names, not the typed text, so two spellings of the same program are
        // caught.
        if (other.displayName == spec.displayName) return line.refuse("program given twice: " + text);
      }
      options->programs.push_back(spec);
    } else if (option == input) {
      const std::string& text = inputs[inputsSeen++];
      // An empty list means that the --input came before any --program; a filled input means that
      // this program already has one.
      if (options->programs.empty() || !options->programs.back().input.empty()) {
        return line.refuse("--input belongs to the --program just before it, one each: " + text);
      }
      // An empty input stands for the synthetic source, so storing an empty text would quietly
      // serve that instead, and would let a second --input pass the check above.
      if (text.empty()) return line.refuse("--input needs a file");
      options->programs.back().input = text;
      // Files given here loop, as they always have.
      options->programs.back().loop = true;
    }
  }
  // Has to follow the walk, which fills the programs tested here. Other options, such as
  // --log-level, are not refused beside it.
  if (reload->count() > 0) {
    if (!options->programs.empty() || config->count() > 0) {
      return line.refuse("--reload goes alone: it serves nothing itself");
    }
    return std::nullopt;
  }
  bool fromConfig = false;
  if (config->count() > 0) {
    if (!options->programs.empty()) return line.refuse("--config and --program do not go together");
    // An empty configPath means that no --config was given, so an empty name cannot be passed on.
    if (options->configPath.empty()) return line.refuse("--config needs a file");
    fromConfig = true;
  }
  if (!fromConfig && options->programs.empty()) return line.refuse("at least one --program (or --config) is needed");
  // The IsMember check has left only two words, so whatever is not "max" is "realtime".
  options->rate = rate == "max" ? Rate::kMax : Rate::kRealtime;
  // An empty text means no such fault and is never parsed; parseHex would refuse it.
  if (!badEnvelope.empty() && !parseHex(badEnvelope, &options->badEnvelope)) {
    return line.refuse("--bad-envelope must be an even number of hex digits, at most " +
                       std::to_string(2 * kMaxBadEnvelope) + ", not " + badEnvelope);
  }
  // count() tells a given 0 from an absent option: "--close-after 0" closes each connection at
  // once, while without the option the field stays empty and the fault is off. The same holds for
  // --faulty-connections, where empty means all connections.
  if (closeAfterOption->count() > 0) options->closeAfter = closeAfter;
  if (closeMidBodyOption->count() > 0) options->closeMidBody = closeMidBody;
  if (stallMidBodyOption->count() > 0) options->stallMidBody = stallMidBody;
  if (faultyOption->count() > 0) options->faultyConnections = faultyConnections;
  if (durationOption->count() > 0) options->durationSeconds = duration;
  return std::nullopt;
}

}  // namespace agent
}  // namespace tools
