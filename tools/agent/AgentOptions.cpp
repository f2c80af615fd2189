#include "AgentOptions.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "agent/AgentNames.h"
#include "receiver/ProgramId.h"

namespace tools {
namespace agent {
namespace {

constexpr size_t kMaxBadEnvelope = 65536;

#ifdef _WIN32
const char kUsage[] =
    "usage: ortolan-agent --program PID-CID [--program PID-CID ...] [options]\n"
    "\n"
    "Serves each program on the named pipe \\\\.\\Pipe\\NAMElistenPipeName and holds its\n"
    "presence event NAMECondition while it runs; a second agent of a program is\n"
    "refused. Every connection gets the program's profile, then its frames. Media\n"
    "files (--input) are not served on this system: synthetic programs only.\n"
    "\n"
    "  --program PID-CID     a program to serve (repeatable; PID of 1 to 4 characters,\n"
    "                        served lower-cased; CID a decimal 32-bit number)\n"
    "  --fps N               synthetic video frames per second (25)\n"
    "  --gop N               synthetic frames per key-frame group (25)\n"
    "  --bitrate BPS         synthetic video bit rate (2000000); key frames are 4 times\n"
    "                        the size of the others\n"
    "  --audio-fps N         synthetic audio frames per second (50), 64 kbit/s\n"
    "  --rate realtime|max   pace frames by their time, or send as fast as the pipe\n"
    "                        takes them (realtime)\n"
    "  --stamp               put the steady clock's nanoseconds at send time in each\n"
    "                        frame's aux value (else 0)\n"
    "  --close-after N       fault: close each connection after N messages (profile\n"
    "                        included; 0 closes at once)\n"
    "  --close-mid-body N    fault: write only the first half of the N-th message of each\n"
    "                        connection (the profile is the 1st), then close\n"
    "  --bad-envelope HEX    fault: after the profile, write these raw bytes\n"
    "                        (e.g. ffffffff05000000; not counted as a message), then\n"
    "                        go on with the frames\n"
    "  --duration SECONDS    exit after that long (default: until Ctrl-C, Ctrl-Break or\n"
    "                        the console's closing)\n"
    "  --help                this text\n"
    "\n"
    "stdout: \"ready\" once every pipe waits and every presence event is held, then\n"
    "\"client connected NAME\" and \"client gone NAME\" per connection.\n"
    "\n"
    "Profile: a video stream (main type 0, stream 0) and an audio stream (main type 1,\n"
    "stream 1). Format words:\n"
    "  video: codec, width, height, frame rate num, den, bit rate, pts clock, gop\n"
    "  audio: codec, sample rate, channels, samples per frame, bit rate, pts clock\n"
    "codec is the FourCC ORTL, first character in the lowest byte; pts clock is\n"
    "90000. Frames: pts in 90 kHz, flags bit 0 = key frame, stream number as in the\n"
    "profile; data is tools/common/SyntheticFrame.h with a new epoch per connection.\n";
#else
const char kUsage[] =
    "usage: ortolan-agent --program PID-CID [--input FILE] [--program PID-CID ...] [options]\n"
    "\n"
    "Serves each program on a Unix-domain socket in $ORTOLAN_PIPE_DIR (default /tmp) and\n"
    "holds a lock on its presence file NAMECondition there while it runs; a second agent\n"
    "of a program in the same directory is refused. Every connection gets the program's\n"
    "profile, then its frames.\n"
    "\n"
    "  --program PID-CID     a program to serve (repeatable; PID of 1 to 4 characters,\n"
    "                        served lower-cased; CID a decimal 32-bit number)\n"
    "  --input FILE          serve the program named just before from this media file,\n"
    "                        looped at its own pace (H.264 as Annex B); it needs a\n"
    "                        video stream in H.264, HEVC, MPEG-4 part 2 or MPEG-2\n"
    "  --fps N               synthetic video frames per second (25)\n"
    "  --gop N               synthetic frames per key-frame group (25)\n"
    "  --bitrate BPS         synthetic video bit rate (2000000); key frames are 4 times\n"
    "                        the size of the others\n"
    "  --audio-fps N         synthetic audio frames per second (50), 64 kbit/s\n"
    "  --rate realtime|max   pace frames by their time, or send as fast as the socket\n"
    "                        takes them (realtime)\n"
    "  --stamp               put CLOCK_MONOTONIC nanoseconds at send time in each frame's\n"
    "                        aux value (else 0)\n"
    "  --close-after N       fault: close each connection after N messages (profile\n"
    "                        included; 0 closes at once)\n"
    "  --close-mid-body N    fault: write only the first half of the N-th message of each\n"
    "                        connection (the profile is the 1st), then close\n"
    "  --stall-mid-body N    fault: write only the first half of the N-th message of each\n"
    "                        connection, print \"stalled NAME\" and write nothing more,\n"
    "                        so that a kill cuts the message\n"
    "  --bad-envelope HEX    fault: after the profile, write these raw bytes\n"
    "  --faulty-connections N  the faults above hit only the first N connections of each\n"
    "                        program; later ones are served normally (default: all)\n"
    "                        (e.g. ffffffff05000000; not counted as a message), then\n"
    "                        go on with the frames\n"
    "  --duration SECONDS    exit after that long (default: until SIGINT or SIGTERM)\n"
    "  --help                this text\n"
    "\n"
    "stdout: \"ready\" once every socket listens and every presence file is locked, then\n"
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
#endif

bool parseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || parsed > max) return false;
  *value = parsed;
  return true;
}

bool parseProgram(const std::string& text, ProgramSpec* program) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos || dash == 0 || dash > 4) return false;
  uint64_t cid = 0;
  if (!parseUnsigned(text.substr(dash + 1), UINT32_MAX, &cid)) return false;
  program->pid = text.substr(0, dash);
  // The plug-in lower-cases the URL it is asked to play.
  for (char& c : program->pid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  program->cid = static_cast<uint32_t>(cid);
  const Pelvane::Ortolan::ProgramId id(program->pid, program->cid);
  program->displayName = Pelvane::Ortolan::AgentDisplayName(id.GetId(), id.GetCID());
  return true;
}

bool parseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > kMaxBadEnvelope) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const char pair[3] = {text[i], text[i + 1], 0};
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      return false;
    }
    bytes->push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
  }
  return true;
}

bool parseSeconds(const std::string& text, double* seconds) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double parsed = std::strtod(text.c_str(), &end);
  // At most a year: the wait is kept in signed nanoseconds.
  if (errno != 0 || *end != '\0' || !std::isfinite(parsed) || parsed <= 0 || parsed > 31536000) return false;
  *seconds = parsed;
  return true;
}

}  // namespace

bool parseAgentOptions(int argc, char** argv, AgentOptions* options, std::string* error) {
  *options = AgentOptions();
  // Each option's handler; false when its value is refused.
  using Handler = std::function<bool(const std::string&)>;
  auto count = [](uint32_t* target, uint64_t min, uint64_t max) {
    return [=](const std::string& value) {
      uint64_t parsed = 0;
      if (!parseUnsigned(value, max, &parsed) || parsed < min) return false;
      *target = static_cast<uint32_t>(parsed);
      return true;
    };
  };
  auto optionalCount = [](std::optional<uint64_t>* target, uint64_t min) {
    return [=](const std::string& value) {
      uint64_t parsed = 0;
      if (!parseUnsigned(value, UINT64_MAX, &parsed) || parsed < min) return false;
      *target = parsed;
      return true;
    };
  };
  const std::map<std::string, Handler> withValue = {
      {"--program",
       [&](const std::string& value) {
         ProgramSpec program;
         if (!parseProgram(value, &program)) return false;
         for (const ProgramSpec& other : options->programs) {
           if (other.displayName == program.displayName) {
             *error = "program given twice: " + value;
             return false;
           }
         }
         options->programs.push_back(program);
         return true;
       }},
      {"--input",
       [&](const std::string& value) {
#ifdef _WIN32
         *error = "--input: media files are not served on this system, only synthetic programs: " + value;
         return false;
#else
         if (options->programs.empty() || !options->programs.back().input.empty()) {
           *error = "--input belongs to the --program just before it, one each: " + value;
           return false;
         }
         if (value.empty()) return false;
         options->programs.back().input = value;
         return true;
#endif
       }},
      {"--fps", count(&options->fps, 1, 1000)},
      {"--gop", count(&options->gop, 1, 100000)},
      {"--bitrate",
       [&](const std::string& value) { return parseUnsigned(value, 10000000000ull, &options->bitrate); }},
      {"--audio-fps", count(&options->audioFps, 1, 1000)},
      {"--rate",
       [&](const std::string& value) {
         if (value == "realtime") {
           options->rate = Rate::kRealtime;
         } else if (value == "max") {
           options->rate = Rate::kMax;
         } else {
           return false;
         }
         return true;
       }},
      {"--close-after", optionalCount(&options->closeAfter, 0)},
      {"--close-mid-body", optionalCount(&options->closeMidBody, 1)},
      {"--stall-mid-body", optionalCount(&options->stallMidBody, 1)},
      {"--bad-envelope", [&](const std::string& value) { return parseHex(value, &options->badEnvelope); }},
      {"--faulty-connections", optionalCount(&options->faultyConnections, 0)},
      {"--duration",
       [&](const std::string& value) {
         double seconds = 0;
         if (!parseSeconds(value, &seconds)) return false;
         options->durationSeconds = seconds;
         return true;
       }},
  };

  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") {
      options->help = true;
      return true;
    }
    if (name == "--stamp") {
      options->stamp = true;
      continue;
    }
    std::string value;
    bool inlineValue = false;
    const size_t equals = name.find('=');
    if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      inlineValue = true;
    }
    const auto handler = withValue.find(name);
    if (handler == withValue.end()) {
      *error = "unknown option: " + std::string(argv[i]);
      return false;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) {
        *error = name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    error->clear();
    if (!handler->second(value)) {
      if (error->empty()) *error = "bad value for " + name + ": " + value;
      return false;
    }
  }
  if (options->programs.empty()) {
    *error = "at least one --program is needed";
    return false;
  }
  return true;
}

const char* agentUsage() { return kUsage; }

}  // namespace agent
}  // namespace tools
