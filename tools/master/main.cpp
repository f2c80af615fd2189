// ortolan-master: publishes where it takes the plug-in's notices and prints
// every notice it receives.

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "common/CommandLine.h"
#include "master/MasterBlock.h"
#include "master/MasterNotice.h"
#include "master/NoticeSocket.h"

namespace {

#ifdef _WIN32
#define ORTOLAN_MASTER_BLOCK "Global\\masterCommInfoForAgentFileMapping"
#define ORTOLAN_MASTER_MUTEX "Global\\masterCommInfoForAgentMutex"
#define ORTOLAN_MASTER_STOP "Ctrl-C, Ctrl-Break or the console's closing"
#else
#define ORTOLAN_MASTER_BLOCK "/masterCommInfoForAgentFileMapping"
#define ORTOLAN_MASTER_MUTEX "/masterCommInfoForAgentMutex"
#define ORTOLAN_MASTER_STOP "SIGINT or SIGTERM"
#endif

const char kHead[] =
    "usage: ortolan-master [--ip TEXT] [--port N] [--duration SECONDS]\n"
    "Publishes the UDP address at which it takes the plug-in's notices in the\n"
    "machine-wide block " ORTOLAN_MASTER_BLOCK " (under the mutex\n"
    ORTOLAN_MASTER_MUTEX ") and prints every notice it receives.\n"
    "\n";
const char kFooter[] =
    "Prints \"master IP:PORT\" once the block is written, then one line\n"
    "\"notice PID CID count N\" per notice (N: notices so far for that program).\n"
    "Other datagrams are counted on standard error. The block goes at exit.\n";

// Longest a receive waits, so the stop flag and the deadline are seen soon.
constexpr int kPollSliceMs = 200;

#ifdef _WIN32
std::atomic<int> gStop{0};  // set on the console's handler thread
#else
volatile sig_atomic_t gStop = 0;
#endif

#ifdef _WIN32
BOOL WINAPI onConsoleEvent(DWORD event) {
  gStop = 1;
  // After these the process ends as soon as the handler returns; the main
  // loop sees the flag within one receive slice and withdraws the block.
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(2 * kPollSliceMs + 1000);
  }
  return TRUE;
}
#else
void onSignal(int) { gStop = 1; }
#endif

struct Options {
  std::string ip = "127.0.0.1";
  uint16_t port = 0;
  double duration = 0;  // 0: until signalled
};

// Nothing to run, else the exit status: 0 after --help, 2 on a bad argument.
std::optional<int> parse(int argc, char** argv, Options* options) {
  tools::CommandLine line("ortolan-master", kHead, kFooter);
  CLI::App& app = line.app();
  app.add_option("--ip", options->ip, "IPv4 address to take notices on (127.0.0.1)")->type_name("TEXT");
  app.add_option("--port", options->port, "UDP port; 0 lets the system choose (0)")
      ->check(tools::numberIn(0, 65535, true))
      ->type_name("N");
  app.add_option("--duration", options->duration, "exit after that long (default: until " ORTOLAN_MASTER_STOP ")")
      ->check(tools::numberIn(0.001, 1e7, false, "seconds"))
      ->type_name("SECONDS");
  if (const std::optional<int> status = line.parse(argc, argv)) return status;
  if (!tools::NoticeSocket::isIPv4Text(options->ip) || options->ip.size() > 15) {
    return line.refuse("not an IPv4 address: " + options->ip);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in \n alone, as on Linux, for the programs that read them.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  Options options;
  if (const std::optional<int> status = parse(argc, argv, &options)) return *status;

#ifdef _WIN32
  ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
#else
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif

  std::string error;
  tools::NoticeSocket socket;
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
  std::printf("master %s:%u\n", options.ip.c_str(), static_cast<unsigned>(socket.port()));
  std::fflush(stdout);

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(options.duration));
  std::map<uint64_t, uint64_t> counts;  // key: PID bytes and CID
  uint64_t ignored = 0;
  uint8_t buffer[2048];
  while (gStop == 0) {
    int wait = kPollSliceMs;
    if (options.duration > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      if (left < wait) wait = static_cast<int>(left);
    }
    const int64_t size = socket.receive(buffer, sizeof buffer, wait);
    if (size < 0) continue;
    tools::MasterNotice notice{};
    if (!tools::decodeNotice(buffer, static_cast<size_t>(size), &notice)) {
      ++ignored;
      std::fprintf(stderr, "ortolan-master: ignored a datagram of %lld bytes (%llu so far)\n",
                   static_cast<long long>(size), static_cast<unsigned long long>(ignored));
      continue;
    }
    uint64_t key = notice.cid;
    for (int i = 0; i < 4; ++i) key |= static_cast<uint64_t>(notice.pid[i]) << (32 + 8 * i);
    const uint64_t count = ++counts[key];
    std::printf("notice %s %u count %llu\n", tools::printablePid(notice.pid).c_str(), notice.cid,
                static_cast<unsigned long long>(count));
    std::fflush(stdout);
  }
  block.withdraw();
  return 0;
}
