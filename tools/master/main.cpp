// ortolan-master: publishes where it takes the plug-in's notices and prints
// every notice it receives.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <ctime>
#include <string>

#include "agent/AgentNames.h"
#include "common/CommandLine.h"
#include "common/ServiceNotify.h"
#include "common/StopRequest.h"
#include "master/MasterBlock.h"
#include "master/MasterNotice.h"
#include "master/MasterSystem.h"
#include "master/NoticeSocket.h"
#include "os/LogFile.h"
#include "os/PipeClient.h"
#include "os/PresenceFile.h"

namespace {

// The help text's head: the names differ by system.
std::string head() {
  // blockName() and mutexName() are set in at run time because each system's MasterBlock.cpp
  // supplies its own pair.
  return std::string(
             "usage: ortolan-master [--ip TEXT] [--port N] [--duration SECONDS]\n"
             "Publishes the UDP address at which it takes the plug-in's notices in the\n"
             "machine-wide block ") +
         tools::MasterBlock::blockName() + " (under the mutex\n" + tools::MasterBlock::mutexName() +
         ") and prints every notice it receives.\n\n";
}

const char kFooter[] =
    "Prints \"master IP:PORT\" once the block is written, then one line\n"
    "\"notice PID CID count N\" per notice (N: notices so far for that program),\n"
    "and \"agent back PID CID after N notices\" once a program's notices have\n"
    "stopped and its agent's presence file in ORTOLAN_PIPE_DIR is held again\n"
    "(\"notices stopped PID CID after N notices\" when it is not: the host\n"
    "stopped playing it). Each line starts with the local time, except when\n"
    "standard output is the journal (JOURNAL_STREAM), which stamps lines itself.\n"
    "Other datagrams are counted on standard error. The block goes at exit.\n";

// The plug-in sends a notice a second while an agent is missing; this much
// silence means it stopped.
constexpr auto kNoticesStoppedAfter = std::chrono::milliseconds(3000);

// The defaults are what runs when an option is left out: loopback only, a port picked by the
// system, and no time limit.
struct Options {
  std::string ip = "127.0.0.1";
  uint16_t port = 0;
  double duration = 0;  // 0: until signalled
};

// Nothing to run, else the exit status: 0 after --help, 2 on a bad argument.
std::optional<int> parse(int argc, char** argv, Options* options) {
  tools::CommandLine line("ortolan-master", head(), kFooter);
  CLI::App& app = line.app();
  app.add_option("--ip", options->ip, "IPv4 address to take notices on (127.0.0.1)")->type_name("TEXT");
  app.add_option("--port", options->port, "UDP port; 0 lets the system choose (0)")
      ->check(tools::numberIn(0, 65535, true))
      ->type_name("N");
  app.add_option("--duration", options->duration, std::string("exit after that long (default: until ") + tools::kMasterStopRequest + ")")
      ->check(tools::numberIn(0.001, 1e7, false, "seconds"))
      ->type_name("SECONDS");
  if (const std::optional<int> status = line.parse(argc, argv)) return status;
  if (!tools::NoticeSocket::isIPv4Text(options->ip) || options->ip.size() > 15) {
    return line.refuse("not an IPv4 address: " + options->ip);
  }
  return std::nullopt;
}

// A line on standard output, after the local time with milliseconds unless
// the journal stamps it.
void printLine(bool stamped, const std::string& text) {
  if (stamped) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same clock reading as the seconds; 1700000000123 ms since the epoch leaves
    // 123.
    const int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    const std::tm local = tools::localTime(seconds);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::printf("%s.%03d %s\n", stamp, millis, text.c_str());
  } else {
    std::printf("%s\n", text.c_str());
  }
  // Standard output to a pipe or file is buffered in full, so without the flush a reader would see
  // lines late.
  std::fflush(stdout);
}

// One program's notices while its agent is missing.
struct Missing {
  uint8_t pid[4];
  uint32_t cid;
  // Runs on across several absences, while main() sets sinceBack to 0 once it has reported that
  // the notices ended; 0 there means nothing is left to report.
  uint64_t count = 0;       // notices so far, ever
  uint64_t sinceBack = 0;   // notices since the program was last missing
  // Steady, so that setting the system's clock neither feigns a silence nor hides one.
  std::chrono::steady_clock::time_point last;
};

}  // namespace

// Binds, publishes, then serves everything from one loop on one thread: each turn reports programs
// that fell silent, then waits briefly for one datagram. Returns 1 when the socket or the block
// can't be had, 0 after a stop request or the deadline.
int main(int argc, char** argv) {
  tools::prepareMasterProcess();
  Options options;
  if (const std::optional<int> status = parse(argc, argv, &options)) return *status;

  const bool stamped = !os::standardOutputIsJournal();
  const std::string pipeDir = os::pipeDirectory();
  tools::ServiceNotify service;

  std::string error;
  tools::NoticeSocket socket;
  // The socket comes before the block: with --port 0 the port is known only after bind(), and a
  // plug-in that reads the block must find the address already open.
  if (!socket.bind(options.ip, options.port, &error)) {
    std::fprintf(stderr, "ortolan-master: %s\n", error.c_str());
    return 1;
  }
  tools::MasterBlock block;
  const tools::MasterBlock::Result published = block.publish(options.ip, socket.port(), &error);
  if (published == tools::MasterBlock::Result::kBusy || published == tools::MasterBlock::Result::kFailed) {
    std::fprintf(stderr, "ortolan-master: %s\n", error.c_str());
    return 1;
  }
  if (published == tools::MasterBlock::Result::kTakenOver) {
    std::fprintf(stderr, "ortolan-master: took over the block a master that died left behind\n");
  }
  const std::string address = options.ip + ":" + std::to_string(socket.port());
  printLine(stamped, "master " + address);
  // Announced only now, when the block is written and notices can arrive.
  service.ready("taking notices on " + address);

  using Clock = std::chrono::steady_clock;
  // With a duration of 0 this is simply the present moment, and the loop doesn't consult it.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.duration));
  // Entries stay after a program's agent is back, so its total goes on when it is missing again.
  std::map<uint64_t, Missing> programs;  // key: PID bytes and CID
  uint64_t ignored = 0;
  uint8_t buffer[2048];
  while (!tools::stopRequested()) {
    service.keepAlive();
    const auto now = Clock::now();
    for (auto& [key, program] : programs) {
      // Skips programs already reported and those still sending: with the last notice at 10.0 s, a
      // turn at 12.9 s passes over it and one at 13.0 s reports it.
      if (program.sinceBack == 0 || now - program.last < kNoticesStoppedAfter) continue;
      namespace names = Pelvane::Ortolan;
      const std::string presence = names::AgentPresencePath(
          pipeDir, names::AgentEventName(names::AgentDisplayName(program.pid, program.cid)));
      // Silence alone doesn't tell why the notices ended; whether the presence file is held
      // decides between the two lines.
      const char* what = os::presenceHeld(presence) ? "agent back " : "notices stopped ";
      printLine(stamped, what + tools::printablePid(program.pid) + " " + std::to_string(program.cid) + " after " +
                             std::to_string(program.sinceBack) + " notices");
      // Makes the report appear once per absence; the next notice starts a new count from 1.
      program.sinceBack = 0;
    }
    int wait = tools::kMasterPollSliceMs;
    if (options.duration > 0) {
      // Cut to whole milliseconds, so less than one left ends the loop. With 50 ms left the wait
      // shrinks from 200 to 50, which keeps the exit close to the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      if (left < wait) wait = static_cast<int>(left);
    }
    const int64_t size = socket.receive(buffer, sizeof buffer, wait);
    // A timeout and an interrupted wait both land here and go round again, where the stop request
    // and the deadline are checked. An empty datagram has size 0 and is counted as ignored below.
    if (size < 0) continue;
    tools::MasterNotice notice{};
    if (!tools::decodeNotice(buffer, static_cast<size_t>(size), &notice)) {
      ++ignored;
      std::fprintf(stderr, "ortolan-master: ignored a datagram of %lld bytes (%llu so far)\n",
                   static_cast<long long>(size), static_cast<unsigned long long>(ignored));
      continue;
    }
    // The CID fills the low 32 bits and the PID bytes the high ones, first byte lowest: PID "AB12"
    // with CID 5 gives 0x3231424100000005. Raw bytes keep apart PIDs that printablePid() shows
    // alike, such as those differing after a NUL.
    uint64_t key = notice.cid;
    for (int i = 0; i < 4; ++i) key |= static_cast<uint64_t>(notice.pid[i]) << (32 + 8 * i);
    // A program not seen before gets a new entry here with both counts at 0.
    Missing& program = programs[key];
    std::memcpy(program.pid, notice.pid, sizeof program.pid);
    program.cid = notice.cid;
    ++program.count;
    ++program.sinceBack;
    program.last = Clock::now();
    printLine(stamped, "notice " + tools::printablePid(notice.pid) + " " + std::to_string(notice.cid) + " count " +
                           std::to_string(program.count));
  }
  service.stopping();
  // Done while the socket is still open, so the published address doesn't outlive it; the
  // destructor's own withdraw() then finds nothing to do.
  block.withdraw();
  return 0;
}
